// Generalized forces by the recursive Newton-Euler method in link frames: inverse dynamics, velocity-product
// (Coriolis and centrifugal) forces and gravity forces, for fixed and floating bases.
//
// Every link quantity is in that link's axes; angular velocity ω, angular acceleration α and the classical
// linear acceleration of the link origin a are carried outwards from the base, the wrenches (torque about
// the link origin, then force) inwards. Gravity (9.80665 along world −Z) enters as the upward base
// acceleration (0, 0, 9.80665). Loads (see robot/loads.hpp) are the wrenches the links apply to their
// surroundings: they are added, sign unchanged, to the inertial wrenches, so the forces gain J_kᵀ · load.
//
// Lengths: q, qd, qdd have N entries (DOF order). Fixed-base outputs have N entries (joint forces: torques
// of revolute, forces of prismatic joints). Floating-base outputs have N + 6: first the wrench that must act
// on the base (torque then force, world axes, about the base origin), then the N joint forces.
//
// Each entry checks its slices in parameter order (length, then values), then the output length, then the
// loads (aggregate_loads), before it computes; out is zeroed before the pass runs.
#pragma once

#include <span>

#include "robot/errors.hpp"
#include "robot/loads.hpp"
#include "robot/model.hpp"
#include "robot/robot_core.hpp"
#include "robot/spatial.hpp"
#include "robot/workspace.hpp"

namespace morvek {

// The workspace buffers of the core pass, J entries each (entry j for joint j and its child link j + 1).
struct NewtonEulerBuffers {
    std::span<Isometry> frames;               // parent_T_child of each joint
    std::span<Vec3> angular_velocities;       // ω_j
    std::span<Vec3> angular_accelerations;    // α_j
    std::span<Vec3> origin_accelerations;     // a_j, classical, of the link origin
    std::span<Vec3> link_accelerations;       // ac_j, classical, of the centre of mass
    std::span<SpatialVector> link_wrenches;   // the link's load on entry; the wrench through joint j on exit

    static NewtonEulerBuffers of(Workspace& ws) {
        return {ws.frames, ws.angular_velocities, ws.angular_accelerations, ws.origin_accelerations,
                ws.link_accelerations, ws.link_wrenches};
    }
};

// The workspace buffers of the gravity pass, J entries each.
struct GravityPassBuffers {
    std::span<Isometry> frames;              // parent_T_child of each joint
    std::span<Vec3> gravity;                 // gravity-up vector in the child link's axes
    std::span<SpatialVector> link_wrenches;  // as in NewtonEulerBuffers

    static GravityPassBuffers of(Workspace& ws) { return {ws.frames, ws.angular_accelerations, ws.link_wrenches}; }
};

// The core pass. base_pose: world_T_base, only its rotation R_b is used. base_twist: world axes, only its
// angular part is used. base_acceleration: world axes, angular then classical linear acceleration of the base
// origin. gravity_up: world axes, added to the base's linear acceleration. root_load: link-0 axes about its
// origin, used by a floating base only. link_wrenches must hold the aggregated loads. Writes the force of
// every DOF into joint_out (the caller zeroes it first) and returns the root wrench in base axes about the
// base origin (zero for a fixed base). Checks the lengths of q, qd, qdd, then of the six
// buffers (J), then of joint_out (N); values are not checked.
Result<SpatialVector> run_newton_euler(const RobotModel& model, bool floating, std::span<const double> q,
                                       std::span<const double> qd, std::span<const double> qdd,
                                       const Isometry& base_pose, const SpatialVector& base_twist,
                                       const SpatialVector& base_acceleration, const Vec3& gravity_up,
                                       const SpatialVector& root_load, const NewtonEulerBuffers& buffers,
                                       std::span<double> joint_out);

// The static pass: the forces that hold the robot at rest against gravity and the aggregated loads.
// Checks q (length, values), the three buffers (J), joint_out (N). Returns the root wrench (base axes, about
// the base origin), which always includes the root link's weight, the root load and the children's wrenches.
Result<SpatialVector> run_gravity_pass(const RobotModel& model, std::span<const double> q, const Isometry& base_pose,
                                       const SpatialVector& root_load, const GravityPassBuffers& buffers,
                                       std::span<double> joint_out);

// Joint forces for (q, qd, qdd) with the base at rest at core.base_frame, under gravity and the loads.
// out: N.
Status compute_inverse_dynamics_fixed(RobotCore& core, std::span<const double> q, std::span<const double> qd,
                                      std::span<const double> qdd, std::span<const LoadRecord> loads,
                                      std::span<double> out);

// Base wrench and joint forces that produce base.acceleration and qdd. out: N + 6.
Status compute_inverse_dynamics_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                         std::span<const double> qd, std::span<const double> qdd,
                                         std::span<const LoadRecord> loads, std::span<double> out);

// The part of inverse dynamics due to qd alone (no gravity, no loads, qdd = 0). out: N.
Status compute_velocity_product_forces_fixed(RobotCore& core, std::span<const double> q, std::span<const double> qd,
                                             std::span<double> out);

// As above with the base's angular velocity kept and both base accelerations zero. out: N + 6.
Status compute_velocity_product_forces_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                                std::span<const double> qd, std::span<double> out);

// The part of inverse dynamics due to gravity and the loads alone. out: N.
Status compute_gravity_fixed(RobotCore& core, std::span<const double> q, std::span<const LoadRecord> loads,
                             std::span<double> out);

// As above for a floating base; only the rotation of base.frame is used. out: N + 6.
Status compute_gravity_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                std::span<const LoadRecord> loads, std::span<double> out);

}  // namespace morvek
