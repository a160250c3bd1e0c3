// Generalized accelerations from generalized forces by the articulated-body algorithm, for a fixed or a
// floating base, under gravity (9.80665 along world −Z) and external loads. It inverts inverse dynamics
// (robot/dynamics/newton_euler.hpp): with the same loads and conventions, the forces computed there for some
// accelerations give those accelerations back.
//
// base_pose: world_T_base; only its rotation R_b is used. base_twist: world axes, angular velocity then
// linear velocity of the base origin (zero for a fixed base). q, qd: N entries. forces: N (fixed) or N + 6
// (floating: first the wrench acting on the base, torque then force, world axes, about the base origin).
// out: as long as forces. Fixed base: out[d] = qdd of DOF d. Floating base: out[0..3] the base's angular
// acceleration and out[3..6] the classical linear acceleration of its origin, world axes, then out[6 + d].
//
// Checks, in order: q, qd (length N, values), forces length ("forward dynamics generalized forces"), out
// length ("forward dynamics output"), forces values ("generalized forces"), then the loads
// (aggregate_loads). Failures found while computing, and what out holds after each:
//   NumericalFailure "joint articulated inertia", ForwardDynamicsSingularJointInertia {DOF}: out untouched
//     (joints are examined from the last in tree order backwards). A joint is singular when its articulated
//     inertia about its axis is zero to the rounding of the inertias it comes from: at most 2^-44 of the
//     largest diagonal entry of its body's articulated inertia and of every one below it, or of any value when
//     the model marks that articulated inertia as zero in every posture
//     (MovingBody::articulated_inertia_is_zero); only at most 0 when that scale is not finite;
//   the floating-base solve's errors (robot/dynamics/floating_base_solve.hpp) and NumericalFailure
//     "floating-base acceleration": out all zeros;
//   NumericalFailure "joint acceleration": zeros, except the base entries (floating) and the DOFs of the
//     joints before the failing one in tree order.
// Works in the workspace's body_* buffers, link_wrenches, articulated_inertias and aba_* buffers; allocates
// nothing.
#pragma once

#include <span>

#include "robot/errors.hpp"
#include "robot/loads.hpp"
#include "robot/model.hpp"
#include "robot/spatial.hpp"
#include "robot/workspace.hpp"

namespace morvek {

Status compute_forward_dynamics(const RobotModel& model, bool floating, const Isometry& base_pose,
                                const SpatialVector& base_twist, std::span<const double> q,
                                std::span<const double> qd, std::span<const double> forces,
                                std::span<const LoadRecord> loads, Workspace& ws, std::span<double> out);

}  // namespace morvek
