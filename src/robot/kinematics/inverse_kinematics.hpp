// Damped least-squares inverse kinematics of a fixed-base robot, and the joint-limit check of its solution.
//
// The iteration runs in the base frame: the world target is moved into it once, and each step evaluates the
// chain frames and the chain Jacobian there (rows angular then linear) and solves the 6 by 6 system
// (J Jᵀ + damping² I) x = (e_r, e_p), taking the step Jᵀ x, scaled down to at most `max_step_norm`. e_p is the
// translation error and e_r the rotation error as a rotation vector (angle in [0, π]), both in base axes.
// Only DOFs on the target link's chain move; the others keep their initial values.
//
// Workspace buffers: `ik_positions` (N, the iterate), `ik_step` (N, the last step on the chain's DOFs),
// `chain`, `frames` and `jacobian_buffer` (6N). They hold the last iterate and evaluation after any outcome.
#pragma once

#include <cstdint>
#include <span>

#include "robot/errors.hpp"
#include "robot/model.hpp"
#include "robot/robot_core.hpp"
#include "robot/spatial.hpp"

namespace morvek {

// The solver settings, in the order the solver checks them, with the values a solve uses when none is chosen.
struct IkOptions {
    std::uint64_t max_iterations = 100;
    double translation_tolerance = 1.0e-6;
    double rotation_tolerance = 1.0e-6;
    double damping = 1.0e-3;
    double max_step_norm = 0.5;
};

// Joint positions (N, into `output`) that place `link` at `world_T_target`, started from `initial_q` (N), with the
// robot's `base_frame`. Checks, in order: initial_q length and values ("initial_q"), the output length
// ("inverse kinematics output"), the link id, the IK workspace lengths, the options (InvalidIkOptions), the target
// in the base frame (NonFiniteIkInput "target frame"). Then fails with IkNumericalFailure (a factorisation with a
// pivot not greater than 0, or a non-finite step), IkJointLimitViolation (a converged solution outside the URDF
// limits) or IkNotConverged. The output is written only on success.
Status solve_inverse_kinematics(RobotCore& core, std::span<const double> initial_q, LinkId link,
                                const Isometry& world_T_target, const IkOptions& options, std::span<double> output);

// Every DOF's position (up to N of them) against its joint's URDF limits, with a margin of 1e-12; the first
// violating DOF in DOF order fails with IkJointLimitViolation. A NaN position passes.
Status check_solution_limits(const RobotModel& model, std::span<const double> positions);

}  // namespace morvek
