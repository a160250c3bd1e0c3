#include "robot/dynamics/newton_euler.hpp"

#include <algorithm>

#include "robot/dynamics/aggregate_loads.hpp"
#include "robot/dynamics/input_checks.hpp"
#include "robot/kinematics/joint_transform.hpp"

namespace morvek {
namespace {

using dynamics_checks::check_input;
using dynamics_checks::check_length;

const Vec3 kGravityUp(0.0, 0.0, kGravity);

// The axis projection of the wrench through a movable joint; a fixed joint has no DOF.
double project_on_axis(const JointMotion& joint, const SpatialVector& wrench) {
    switch (joint.kind) {
        case JointKind::Revolute: return joint.axis.dot(wrench.angular);
        case JointKind::Prismatic: return joint.axis.dot(wrench.linear);
        default: internal_failure("internal error: entered unreachable code: fixed joints have no DOF index");
    }
}

// The wrench of a child link expressed in its parent link, with parent_T_child = (R, t).
SpatialVector wrench_to_parent(const Isometry& parent_T_child, const SpatialVector& wrench_in_child) {
    const Vec3 force = parent_T_child.rotate(wrench_in_child.linear);
    const Vec3 torque = parent_T_child.rotate(wrench_in_child.angular) + cross(parent_T_child.translation, force);
    return {torque, force};
}

void add_to(SpatialVector& target, const SpatialVector& wrench) {
    target.angular += wrench.angular;
    target.linear += wrench.linear;
}

// The base wrench in world axes (still about the base origin) into out[0..6].
void write_base_wrench(const Isometry& base_pose, const SpatialVector& root_wrench, std::span<double> out) {
    const Vec3 torque = base_pose.rotate(root_wrench.angular);
    const Vec3 force = base_pose.rotate(root_wrench.linear);
    for (int k = 0; k < 3; ++k) {
        out[k] = torque[k];
        out[3 + k] = force[k];
    }
}

}  // namespace

Result<SpatialVector> run_newton_euler(const RobotModel& model, bool floating, std::span<const double> q,
                                       std::span<const double> qd, std::span<const double> qdd,
                                       const Isometry& base_pose, const SpatialVector& base_twist,
                                       const SpatialVector& base_acceleration, const Vec3& gravity_up,
                                       const SpatialVector& root_load, const NewtonEulerBuffers& buffers,
                                       std::span<double> joint_out) {
    const std::size_t joint_count = model.joint_count();
    const std::size_t dof_count = model.dof_count();
    MORVEK_TRY(check_length("q", q, dof_count));
    MORVEK_TRY(check_length("qd", qd, dof_count));
    MORVEK_TRY(check_length("qdd", qdd, dof_count));
    MORVEK_TRY(check_length("transform workspace", buffers.frames, joint_count));
    MORVEK_TRY(check_length("angular velocity workspace", buffers.angular_velocities, joint_count));
    MORVEK_TRY(check_length("angular acceleration workspace", buffers.angular_accelerations, joint_count));
    MORVEK_TRY(check_length("origin acceleration workspace", buffers.origin_accelerations, joint_count));
    MORVEK_TRY(check_length("link acceleration workspace", buffers.link_accelerations, joint_count));
    MORVEK_TRY(check_length("load workspace", buffers.link_wrenches, joint_count));
    MORVEK_TRY(check_length("inverse dynamics joint output", joint_out, dof_count));
    MORVEK_INVARIANT(model.link_count() == joint_count + 1, "model has no root link");

    // Base motion in base axes; gravity acts as an upward acceleration of the base.
    const Quat& base_rotation = base_pose.rotation;
    const Vec3 omega_0 = base_rotation.inverse_rotate(base_twist.angular);
    const Vec3 alpha_0 = base_rotation.inverse_rotate(base_acceleration.angular);
    const Vec3 a_0 = base_rotation.inverse_rotate(base_acceleration.linear + gravity_up);

    // Outward: motion of every link in its own axes.
    for (std::size_t j = 0; j < joint_count; ++j) {
        const JointMotion& joint = model.joint_motions[j];
        const std::uint64_t parent = model.joint_parent_link[j];
        MORVEK_INVARIANT(parent <= j, "joint parent after its child in tree order");
        const Vec3& omega_p = parent == 0 ? omega_0 : buffers.angular_velocities[parent - 1];
        const Vec3& alpha_p = parent == 0 ? alpha_0 : buffers.angular_accelerations[parent - 1];
        const Vec3& a_p = parent == 0 ? a_0 : buffers.origin_accelerations[parent - 1];

        const Isometry parent_T_child = joint_transform(joint, joint_coordinate(model, j, q));
        const Quat& rotation = parent_T_child.rotation;
        const Vec3& t = parent_T_child.translation;

        Vec3 omega = rotation.inverse_rotate(omega_p);
        Vec3 alpha = rotation.inverse_rotate(alpha_p);
        Vec3 a = rotation.inverse_rotate(a_p + cross(alpha_p, t) + cross(omega_p, cross(omega_p, t)));
        const double qd_j = joint_coordinate(model, j, qd);
        const double qdd_j = joint_coordinate(model, j, qdd);
        if (joint.kind == JointKind::Revolute) {
            const Vec3 joint_rate = qd_j * joint.axis;
            alpha += qdd_j * joint.axis + cross(omega, joint_rate);
            omega += joint_rate;
        } else if (joint.kind == JointKind::Prismatic) {
            a += qdd_j * joint.axis + 2.0 * cross(omega, qd_j * joint.axis);
        }
        const Vec3& c = model.link_inertias[j + 1].com;
        const Vec3 ac = a + cross(alpha, c) + cross(omega, cross(omega, c));

        buffers.frames[j] = parent_T_child;
        buffers.angular_velocities[j] = omega;
        buffers.angular_accelerations[j] = alpha;
        buffers.origin_accelerations[j] = a;
        buffers.link_accelerations[j] = ac;
    }

    SpatialVector root_wrench = SpatialVector::zero();
    if (floating) {
        const LinkInertia& root = model.link_inertias[0];
        const Vec3& c = root.com;
        const Vec3 ac_0 = a_0 + cross(alpha_0, c) + cross(omega_0, cross(omega_0, c));
        const Vec3 force = root.mass * ac_0;
        root_wrench.angular = root_load.angular + root.inertia_com * alpha_0 +
                              cross(omega_0, root.inertia_com * omega_0) + cross(c, force);
        root_wrench.linear = root_load.linear + force;
    }

    // Inward: each link's wrench (its own, its load and its children's) through its joint.
    for (std::size_t j = joint_count; j-- > 0;) {
        const LinkInertia& link = model.link_inertias[j + 1];
        const Vec3& omega = buffers.angular_velocities[j];
        const Vec3 force = link.mass * buffers.link_accelerations[j];
        const Vec3 torque = link.inertia_com * buffers.angular_accelerations[j] +
                            cross(omega, link.inertia_com * omega) + cross(link.com, force);
        SpatialVector& wrench = buffers.link_wrenches[j];
        add_to(wrench, {torque, force});

        if (const auto& dof = model.joint_dof[j]) {
            MORVEK_INVARIANT(*dof < joint_out.size(), "DOF index outside the joint output");
            joint_out[*dof] = project_on_axis(model.joint_motions[j], wrench);
        }

        const std::uint64_t parent = model.joint_parent_link[j];
        const SpatialVector in_parent = wrench_to_parent(buffers.frames[j], wrench);
        if (parent > 0)
            add_to(buffers.link_wrenches[parent - 1], in_parent);
        else if (floating)
            add_to(root_wrench, in_parent);
    }
    return root_wrench;
}

Result<SpatialVector> run_gravity_pass(const RobotModel& model, std::span<const double> q, const Isometry& base_pose,
                                       const SpatialVector& root_load, const GravityPassBuffers& buffers,
                                       std::span<double> joint_out) {
    const std::size_t joint_count = model.joint_count();
    const std::size_t dof_count = model.dof_count();
    MORVEK_TRY(check_input("q", q, dof_count));
    MORVEK_TRY(check_length("transform workspace", buffers.frames, joint_count));
    MORVEK_TRY(check_length("gravity workspace", buffers.gravity, joint_count));
    MORVEK_TRY(check_length("load workspace", buffers.link_wrenches, joint_count));
    MORVEK_TRY(check_length("gravity joint output", joint_out, dof_count));
    MORVEK_INVARIANT(model.link_count() == joint_count + 1, "model has no root link");

    const Vec3 g_0 = base_pose.rotation.inverse_rotate(kGravityUp);
    for (std::size_t j = 0; j < joint_count; ++j) {
        const std::uint64_t parent = model.joint_parent_link[j];
        MORVEK_INVARIANT(parent <= j, "joint parent after its child in tree order");
        const Vec3& g_parent = parent == 0 ? g_0 : buffers.gravity[parent - 1];
        const Isometry parent_T_child = joint_transform(model.joint_motions[j], joint_coordinate(model, j, q));
        buffers.frames[j] = parent_T_child;
        buffers.gravity[j] = parent_T_child.rotation.inverse_rotate(g_parent);
    }

    const LinkInertia& root = model.link_inertias[0];
    const Vec3 root_force = root.mass * g_0;
    SpatialVector root_wrench{root_load.angular + cross(root.com, root_force), root_load.linear + root_force};

    for (std::size_t j = joint_count; j-- > 0;) {
        const LinkInertia& link = model.link_inertias[j + 1];
        const Vec3 force = link.mass * buffers.gravity[j];
        SpatialVector& wrench = buffers.link_wrenches[j];
        add_to(wrench, {cross(link.com, force), force});

        if (const auto& dof = model.joint_dof[j]) {
            MORVEK_INVARIANT(*dof < joint_out.size(), "DOF index outside the joint output");
            joint_out[*dof] = project_on_axis(model.joint_motions[j], wrench);
        }

        const std::uint64_t parent = model.joint_parent_link[j];
        const SpatialVector in_parent = wrench_to_parent(buffers.frames[j], wrench);
        add_to(parent > 0 ? buffers.link_wrenches[parent - 1] : root_wrench, in_parent);
    }
    return root_wrench;
}

Status compute_inverse_dynamics_fixed(RobotCore& core, std::span<const double> q, std::span<const double> qd,
                                      std::span<const double> qdd, std::span<const LoadRecord> loads,
                                      std::span<double> out) {
    const RobotModel& model = *core.model;
    const std::size_t n = model.dof_count();
    MORVEK_TRY(check_input("q", q, n));
    MORVEK_TRY(check_input("qd", qd, n));
    MORVEK_TRY(check_input("qdd", qdd, n));
    MORVEK_TRY(check_length("inverse dynamics output", out, n));
    auto root_load = aggregate_loads(model.link_count(), model.model_id, loads, core.workspace.link_wrenches);
    if (!root_load) return std::move(root_load).error();

    std::fill(out.begin(), out.end(), 0.0);
    auto root = run_newton_euler(model, false, q, qd, qdd, core.base_frame, SpatialVector::zero(),
                                 SpatialVector::zero(), kGravityUp, *root_load,
                                 NewtonEulerBuffers::of(core.workspace), out);
    if (!root) return std::move(root).error();
    return {};
}

Status compute_inverse_dynamics_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                         std::span<const double> qd, std::span<const double> qdd,
                                         std::span<const LoadRecord> loads, std::span<double> out) {
    const RobotModel& model = *core.model;
    const std::size_t n = model.dof_count();
    MORVEK_TRY(check_input("q", q, n));
    MORVEK_TRY(check_input("qd", qd, n));
    MORVEK_TRY(check_input("qdd", qdd, n));
    MORVEK_TRY(check_length("inverse dynamics output", out, n + 6));
    auto root_load = aggregate_loads(model.link_count(), model.model_id, loads, core.workspace.link_wrenches);
    if (!root_load) return std::move(root_load).error();

    std::fill(out.begin(), out.end(), 0.0);
    auto root = run_newton_euler(model, true, q, qd, qdd, base.frame, base.velocity, base.acceleration, kGravityUp,
                                 *root_load, NewtonEulerBuffers::of(core.workspace), out.subspan(6));
    if (!root) return std::move(root).error();
    write_base_wrench(base.frame, *root, out);
    return {};
}

Status compute_velocity_product_forces_fixed(RobotCore& core, std::span<const double> q, std::span<const double> qd,
                                             std::span<double> out) {
    const RobotModel& model = *core.model;
    const std::size_t n = model.dof_count();
    MORVEK_TRY(check_input("q", q, n));
    MORVEK_TRY(check_input("qd", qd, n));
    MORVEK_TRY(check_length("velocity product output", out, n));

    Workspace& ws = core.workspace;
    std::fill(ws.ik_step.begin(), ws.ik_step.end(), 0.0);
    std::fill(ws.link_wrenches.begin(), ws.link_wrenches.end(), SpatialVector::zero());
    std::fill(out.begin(), out.end(), 0.0);
    auto root = run_newton_euler(model, false, q, qd, ws.ik_step, core.base_frame, SpatialVector::zero(),
                                 SpatialVector::zero(), Vec3::Zero(), SpatialVector::zero(),
                                 NewtonEulerBuffers::of(ws), out);
    if (!root) return std::move(root).error();
    return {};
}

Status compute_velocity_product_forces_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                                std::span<const double> qd, std::span<double> out) {
    const RobotModel& model = *core.model;
    const std::size_t n = model.dof_count();
    MORVEK_TRY(check_input("q", q, n));
    MORVEK_TRY(check_input("qd", qd, n));
    MORVEK_TRY(check_length("velocity product output", out, n + 6));

    Workspace& ws = core.workspace;
    std::fill(ws.ik_step.begin(), ws.ik_step.end(), 0.0);
    std::fill(ws.link_wrenches.begin(), ws.link_wrenches.end(), SpatialVector::zero());
    std::fill(out.begin(), out.end(), 0.0);
    auto root = run_newton_euler(model, true, q, qd, ws.ik_step, base.frame, base.velocity, SpatialVector::zero(),
                                 Vec3::Zero(), SpatialVector::zero(), NewtonEulerBuffers::of(ws), out.subspan(6));
    if (!root) return std::move(root).error();
    write_base_wrench(base.frame, *root, out);
    return {};
}

Status compute_gravity_fixed(RobotCore& core, std::span<const double> q, std::span<const LoadRecord> loads,
                             std::span<double> out) {
    const RobotModel& model = *core.model;
    const std::size_t n = model.dof_count();
    MORVEK_TRY(check_input("q", q, n));
    MORVEK_TRY(check_length("gravity output", out, n));
    auto root_load = aggregate_loads(model.link_count(), model.model_id, loads, core.workspace.link_wrenches);
    if (!root_load) return std::move(root_load).error();

    std::fill(out.begin(), out.end(), 0.0);
    auto root = run_gravity_pass(model, q, core.base_frame, *root_load, GravityPassBuffers::of(core.workspace), out);
    if (!root) return std::move(root).error();
    return {};
}

Status compute_gravity_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                std::span<const LoadRecord> loads, std::span<double> out) {
    const RobotModel& model = *core.model;
    const std::size_t n = model.dof_count();
    MORVEK_TRY(check_input("q", q, n));
    MORVEK_TRY(check_length("gravity output", out, n + 6));
    auto root_load = aggregate_loads(model.link_count(), model.model_id, loads, core.workspace.link_wrenches);
    if (!root_load) return std::move(root_load).error();

    std::fill(out.begin(), out.end(), 0.0);
    auto root = run_gravity_pass(model, q, base.frame, *root_load, GravityPassBuffers::of(core.workspace),
                                 out.subspan(6));
    if (!root) return std::move(root).error();
    write_base_wrench(base.frame, *root, out);
    return {};
}

}  // namespace morvek
