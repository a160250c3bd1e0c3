// A robot's preallocated scratch memory, and the base state every computation is given.
//
// Every computation works in the arrays below, sized once from the joint count J and the DOF count N
// (Workspace::for_each_array lists them with their lengths), so no computation allocates. Entry b of a per-body
// array (N + 1 entries) belongs to moving body b (robot/model.hpp, MovingBody), body 0 the root's. Contents carry
// no meaning from one computation to the next.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "robot/errors.hpp"
#include "robot/spatial.hpp"

namespace morvek {

struct Workspace {
    // Per body, N + 1.
    std::vector<Isometry> frames;                    // body poses: world_T_body (all link poses), a chain's poses
                                                     // (Jacobians, inverse kinematics)
    std::vector<Transform> body_transforms;          // X = parent_T_body, or base_T_body (mass matrix)
    std::vector<Motion> body_velocities;             // v, or a chain's V in base axes (Jacobian derivative)
    std::vector<Motion> body_accelerations;          // a
    std::vector<Force> body_forces;                  // the load, then f
    std::vector<SpatialInertia> body_composites;     // IC
    std::vector<Motion> body_subspaces;              // S in base axes
    std::vector<ArticulatedInertia> articulated_inertias;  // IA, then Ia
    std::vector<Motion> aba_bias_accelerations;      // c
    std::vector<Force> aba_bias_forces;              // pA
    std::vector<Force> aba_inertia_columns;          // U
    std::vector<double> aba_joint_inertias;          // D
    std::vector<double> aba_joint_forces;            // u
    std::vector<double> aba_scales_below;            // the largest diagonal entry of the IA below
    // Per joint, J: the loads summed per link, entry j for link j + 1.
    std::vector<Force> link_wrenches;
    // Per DOF.
    std::vector<std::uint64_t> chain;                // N: the bodies from a link to the root
    std::vector<double> jacobian_buffer;             // 6N: a chain's Jacobian in base axes
    std::vector<double> ik_positions;                // N: the inverse-kinematics iterate
    std::vector<double> ik_step;                     // N: its last step

    // f(array, length) for every array above, with its length for J joints and N DOFs.
    template <class W, class F>
    static void for_each_array(W& ws, std::size_t joints, std::size_t dofs, F&& f) {
        const std::size_t bodies = dofs + 1;
        f(ws.frames, bodies);
        f(ws.body_transforms, bodies);
        f(ws.body_velocities, bodies);
        f(ws.body_accelerations, bodies);
        f(ws.body_forces, bodies);
        f(ws.body_composites, bodies);
        f(ws.body_subspaces, bodies);
        f(ws.articulated_inertias, bodies);
        f(ws.aba_bias_accelerations, bodies);
        f(ws.aba_bias_forces, bodies);
        f(ws.aba_inertia_columns, bodies);
        f(ws.aba_joint_inertias, bodies);
        f(ws.aba_joint_forces, bodies);
        f(ws.aba_scales_below, bodies);
        f(ws.link_wrenches, joints);
        f(ws.chain, dofs);
        f(ws.jacobian_buffer, 6 * dofs);
        f(ws.ik_positions, dofs);
        f(ws.ik_step, dofs);
    }
};

// A fresh workspace: every entry value-initialised (identity frames and transforms, zeros). Cannot fail.
Workspace allocate_workspace(std::uint64_t joint_count, std::uint64_t dof_count);

// Floating-base state, world axes: angular then linear velocity of the base origin, angular then classical
// linear acceleration of the base origin, and the pose of link 0 in the world.
struct BaseState {
    SpatialVector velocity;
    SpatialVector acceleration;
    Isometry frame;
};

// A base that does not move: zero velocity and acceleration.
inline const Motion kAtRest{};

// The base as every computation inside the engine sees it. A fixed base is a state too: at rest at its pose, so
// the passes read one set of base values either way. `floating` decides what follows from the base: the six
// base entries before the joints in generalized vectors, and the wrench on the base among the results. It refers
// to the caller's pose and motions, which outlive the call it is made for, and is not kept past that call.
struct Base {
    const Isometry& frame;
    const Motion& velocity;
    const Motion& acceleration;
    bool floating;

    // Entries of a generalized vector before the joints': 6 for a floating base, none for a fixed one.
    std::size_t columns() const { return floating ? 6 : 0; }
};

inline Base fixed_base(const Isometry& world_T_base) { return {world_T_base, kAtRest, kAtRest, false}; }
inline Base floating_base(const BaseState& state) { return {state.frame, state.velocity, state.acceleration, true}; }

// frame: quaternion x, y, z, w then translation x, y, z; velocity and acceleration angular first.
// Checks finiteness of frame, velocity, acceleration in that order (InvalidBaseState); the quaternion's
// norm is not checked.
Result<BaseState> validate_base_state(std::span<const double, 7> frame, std::span<const double, 6> velocity,
                                      std::span<const double, 6> acceleration);

}  // namespace morvek
