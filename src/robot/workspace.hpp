// A robot's preallocated scratch memory and the engine form of a floating base's state.
//
// Every computation works in the arrays below, sized once from the joint count J and the DOF count N, so no
// computation allocates. Entry j of a per-joint array belongs to joint j, which is link j + 1; entry b of a
// per-body array (N + 1 entries) belongs to moving body b (robot/model.hpp, MovingBody), body 0 the root's.
// Contents carry no meaning from one computation to the next. Matrices are column-major.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "robot/errors.hpp"
#include "robot/spatial.hpp"

namespace morvek {

struct Workspace {
    std::vector<Isometry> frames;                    // N + 1, identity at creation: body poses
    std::vector<Vec3> angular_velocities;            // J
    // Not used by any computation since the dynamics passes work on moving bodies; still sized and zeroed
    // like the others: angular_accelerations, origin_accelerations, link_accelerations, the composite_*
    // arrays, aba_velocities, aba_accelerations and aba_inertias (forward dynamics keeps its articulated
    // inertias in articulated_inertias, symmetric blocks instead of 6 × 6 matrices).
    std::vector<Vec3> angular_accelerations;         // J
    std::vector<Vec3> origin_accelerations;          // J
    std::vector<Vec3> link_accelerations;            // J
    std::vector<Force> link_wrenches;                // J
    std::vector<double> composite_masses;            // J
    std::vector<Vec3> composite_first_moments;       // J
    std::vector<Mat3> composite_inertias;            // J
    std::vector<SpatialVector> aba_velocities;       // J
    std::vector<Motion> aba_bias_accelerations;  // N + 1: c
    std::vector<SpatialVector> aba_accelerations;    // J
    std::vector<Mat6> aba_inertias;                  // J
    std::vector<ArticulatedInertia> articulated_inertias;  // N + 1: IA
    std::vector<Force> aba_bias_forces;  // N + 1: pA
    std::vector<Force> aba_inertia_columns;  // N + 1: U
    std::vector<double> aba_joint_inertias;  // N + 1
    std::vector<double> aba_joint_forces;  // N + 1
    std::vector<Vec3> joint_linear_velocities;       // J
    std::vector<double> jacobian_buffer;             // 6N
    std::vector<double> jacobian_derivative_buffer;  // 6N
    std::vector<double> ik_positions;                // N
    std::vector<double> ik_step;                     // N
    std::vector<std::uint64_t> chain;                // N: bodies of a link's chain
    std::vector<Transform> body_transforms;  // N + 1: X of each moving body
    std::vector<Motion> body_velocities;  // N + 1
    std::vector<Motion> body_accelerations;  // N + 1
    std::vector<Force> body_forces;  // N + 1
    std::vector<SpatialInertia> body_composites;  // N + 1
    std::vector<Motion> body_subspaces;  // N + 1: S of each moving body in base axes
};

// A fresh workspace: identity frames, everything else zero. Cannot fail.
Workspace allocate_workspace(std::uint64_t joint_count, std::uint64_t dof_count);

// Floating-base state, world axes: angular then linear velocity of the base origin, angular then classical
// linear acceleration of the base origin, and the pose of link 0 in the world.
struct BaseState {
    SpatialVector velocity;
    SpatialVector acceleration;
    Isometry frame;
};

// The base as every computation inside the engine sees it. A fixed base is a state too: at rest at its pose, so
// the passes read one set of base values either way. `floating` decides what follows from the base: the six
// base entries before the joints in generalized vectors, and the wrench on the base among the results.
struct Base {
    BaseState state;
    bool floating = false;

    // Entries of a generalized vector before the joints': 6 for a floating base, none for a fixed one.
    std::size_t columns() const { return floating ? 6 : 0; }
};

inline Base fixed_base(const Isometry& world_T_base) { return {{Motion{}, Motion{}, world_T_base}, false}; }
inline Base floating_base(const BaseState& state) { return {state, true}; }

// frame: quaternion x, y, z, w then translation x, y, z; velocity and acceleration angular first.
// Checks finiteness of frame, velocity, acceleration in that order (InvalidBaseState); the quaternion's
// norm is not checked.
Result<BaseState> validate_base_state(std::span<const double, 7> frame, std::span<const double, 6> velocity,
                                      std::span<const double, 6> acceleration);

}  // namespace morvek
