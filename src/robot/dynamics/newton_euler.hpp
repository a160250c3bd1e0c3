// Generalized forces by the recursive Newton-Euler method in body frames: inverse dynamics, velocity-product
// (Coriolis and centrifugal) forces and gravity forces, for fixed and floating bases.
//
// The passes visit the moving bodies (links joined by fixed joints taken together, robot/model.hpp): spatial
// velocities and accelerations are carried outwards from the base in body axes, the wrenches through the joints
// (torque about the body origin, then force) inwards. Gravity (9.80665 along world −Z) enters as the upward
// base acceleration (0, 0, 9.80665). Loads (see robot/loads.hpp) are the wrenches the links apply to their
// surroundings: they are added, sign unchanged, to the inertial wrenches, so the forces gain J_kᵀ · load.
//
// Lengths: q, qd, qdd have N entries (DOF order). Fixed-base outputs have N entries (joint forces: torques
// of revolute, forces of prismatic joints). Floating-base outputs have N + 6: first the wrench that must act
// on the base (torque then force, world axes, about the base origin), then the N joint forces.
//
// Each entry checks its slices in parameter order (length, then values), then the output length, then the
// loads (aggregate_loads), before it computes. Uses the workspace's body and load buffers.
#pragma once

#include <span>

#include "robot/errors.hpp"
#include "robot/loads.hpp"
#include "robot/robot_core.hpp"
#include "robot/workspace.hpp"

namespace morvek {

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
