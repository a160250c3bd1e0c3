/*
 * Implements the engine calls that the method table in methods.hpp points to: each takes the
 * robot's core and the parsed CallInputs and forwards them to one kinematics or dynamics routine.
 * The helpers choose the base values: a non-null in.base supplies frame, twist and acceleration,
 * and otherwise the stored base frame is used with zero motion. The robot_ and floating_ variants
 * differ in whether they pass *in.base on. Calls that return a Pose or Twist hand back the
 * engine's value, the rest write into in.out, and forward_kinematics_all fills core.link_poses
 * before copying it row by row.
 */
#include "methods.hpp"

#include <algorithm>

#include "robot/dynamics/forward_dynamics.hpp"
#include "robot/dynamics/mass_matrix.hpp"
#include "robot/dynamics/newton_euler.hpp"
#include "robot/kinematics/forward_kinematics.hpp"
#include "robot/kinematics/inverse_kinematics.hpp"
#include "robot/kinematics/jacobian.hpp"

namespace morvek::py {
namespace {

// The base values an engine call uses: a FloatingRobot's validated base, or a Robot's stored base frame at
// rest.
const Isometry& base_pose(const RobotCore& core, const CallInputs& in) {
    // Returns a reference into `in` or `core`, so it stays valid only for the duration of the
    // call.
    return in.base != nullptr ? in.base->frame : core.base_frame;
}
// With no BaseState the base is taken to be at rest, so the twist is all zeros.
SpatialVector base_twist(const CallInputs& in) { return in.base != nullptr ? in.base->velocity : SpatialVector::zero(); }
SpatialVector base_acceleration(const CallInputs& in) {
    return in.base != nullptr ? in.base->acceleration : SpatialVector::zero();
}

}  // namespace

// ---- kinematics ------------------------------------------------------------------------------------------

// The engine fills the robot's pose cache; only after it succeeded are the rows copied into the output.
Result<void> all_link_poses_call(RobotCore& core, const CallInputs& in) {
    MORVEK_TRY(compute_all_link_poses(*core.model, base_pose(core, in), in.q, core.workspace.frames, core.link_poses));
    // Only whole seven-number rows that fit are written: for 3 links and an out of 20 elements, 20
    // / 7 = 2, so links 0 and 1 are copied and the last 6 doubles are left as they were.
    const std::size_t rows = std::min(in.out.size() / 7, core.link_poses.size());
    for (std::size_t i = 0; i < rows; ++i) {
        const Isometry& world_T_link = core.link_poses[i];
        // Row i begins at element 7 * i; link 2, for example, starts at index 14.
        double* row = in.out.data() + 7 * i;
        row[0] = world_T_link.translation.x();
        row[1] = world_T_link.translation.y();
        row[2] = world_T_link.translation.z();
        row[3] = world_T_link.rotation.x;
        row[4] = world_T_link.rotation.y;
        row[5] = world_T_link.rotation.z;
        row[6] = world_T_link.rotation.w;
    }
    return {};
}

Result<Isometry> link_pose_call(RobotCore& core, const CallInputs& in) {
    return compute_link_pose(*core.model, base_pose(core, in), in.q, in.target, core.workspace.chain);
}

Result<SpatialVector> link_twist_call(RobotCore& core, const CallInputs& in) {
    // Without a tool offset the identity is used, so the twist is that of the link frame itself.
    const Isometry tool = in.tool != nullptr ? *in.tool : Isometry::identity();
    return compute_link_twist(*core.model, base_pose(core, in), base_twist(in), in.q, in.qd, in.target, tool,
                              core.workspace.chain);
}

Result<SpatialVector> link_acceleration_call(RobotCore& core, const CallInputs& in) {
    // A Robot passes zero base twist and zero base acceleration, so only the joint motion
    // contributes.
    return compute_link_acceleration(*core.model, base_pose(core, in), base_twist(in), base_acceleration(in), in.q,
                                     in.qd, in.qdd, in.target, core.workspace.chain);
}

Status robot_jacobian(RobotCore& core, const CallInputs& in) {
    return compute_jacobian_fixed(core, in.q, in.target, in.out);
}

Status robot_jacobian_derivative(RobotCore& core, const CallInputs& in) {
    return compute_jacobian_derivative_fixed(core, in.q, in.qd, in.target, in.out);
}

Status floating_jacobian(RobotCore& core, const CallInputs& in) {
    return compute_jacobian_floating(core, *in.base, in.q, in.target, in.out);
}

// The base's angular velocity enters the floating-base derivative; its linear velocity does not.
Status floating_jacobian_derivative(RobotCore& core, const CallInputs& in) {
    return compute_jacobian_derivative_floating(core, *in.base, in.q, in.qd, in.target, in.out);
}

Status robot_inverse_kinematics(RobotCore& core, const CallInputs& in) {
    // When no IkOptions was given, a default-constructed IkOptionsValue is handed to the solver
    // instead.
    const IkOptionsValue options = in.options != nullptr ? *in.options : IkOptionsValue{};
    return solve_inverse_kinematics(core, in.q, in.target, *in.desired, options, in.out);
}

// ---- dynamics --------------------------------------------------------------------------------------------

Status robot_gravity(RobotCore& core, const CallInputs& in) {
    return compute_gravity_fixed(core, in.q, in.loads, in.out);
}

Status robot_inverse_dynamics(RobotCore& core, const CallInputs& in) {
    return compute_inverse_dynamics_fixed(core, in.q, in.qd, in.qdd, in.loads, in.out);
}

Status robot_forward_dynamics(RobotCore& core, const CallInputs& in) {
    // The false flag selects the fixed-base model, with the stored base frame and a zero base
    // twist; model and workspace are passed directly instead of the whole core.
    return compute_forward_dynamics(*core.model, false, core.base_frame, SpatialVector::zero(), in.q, in.qd,
                                    in.forces, in.loads, core.workspace, in.out);
}

Status robot_mass_matrix(RobotCore& core, const CallInputs& in) {
    return compute_mass_matrix_fixed(core, in.q, in.out);
}

Status robot_velocity_product_forces(RobotCore& core, const CallInputs& in) {
    return compute_velocity_product_forces_fixed(core, in.q, in.qd, in.out);
}

Status floating_gravity(RobotCore& core, const CallInputs& in) {
    return compute_gravity_floating(core, *in.base, in.q, in.loads, in.out);
}

Status floating_inverse_dynamics(RobotCore& core, const CallInputs& in) {
    return compute_inverse_dynamics_floating(core, *in.base, in.q, in.qd, in.qdd, in.loads, in.out);
}

// The base acceleration of the BaseState is validated but not passed on: forward dynamics computes it.
Status floating_forward_dynamics(RobotCore& core, const CallInputs& in) {
    // The true flag selects the floating-base model, and the base's frame and velocity come from
    // the validated BaseState.
    return compute_forward_dynamics(*core.model, true, in.base->frame, in.base->velocity, in.q, in.qd, in.forces,
                                    in.loads, core.workspace, in.out);
}

Status floating_mass_matrix(RobotCore& core, const CallInputs& in) {
    return compute_mass_matrix_floating(core, *in.base, in.q, in.out);
}

Status floating_velocity_product_forces(RobotCore& core, const CallInputs& in) {
    return compute_velocity_product_forces_floating(core, *in.base, in.q, in.qd, in.out);
}

}  // namespace morvek::py
