#include "robot/dynamics/mass_matrix.hpp"

#include <algorithm>

#include "robot/dynamics/input_checks.hpp"
#include "robot/kinematics/joint_transform.hpp"

namespace morvek {
namespace {

using dynamics_checks::check_input;
using dynamics_checks::check_length;

// Mass, first moment and inertia of a body about the origin of the frame it is expressed in.
struct Composite {
    double mass = 0.0;
    Vec3 first_moment = Vec3::Zero();
    Mat3 inertia = Mat3::Zero();
};

// The composite of a child body re-expressed about its parent's origin in parent axes, parent_T_child = (R, t).
Composite composite_in_parent(const Isometry& parent_T_child, double m, const Vec3& h, const Mat3& inertia) {
    const Mat3 r = parent_T_child.rotation.matrix();
    const Vec3& t = parent_T_child.translation;
    const Vec3 h_rotated = r * h;
    const Mat3 inertia_rotated = r * inertia * r.transpose();
    Composite result;
    result.mass = m;
    result.first_moment = h_rotated + m * t;
    result.inertia = inertia_rotated + (2.0 * t.dot(h_rotated) + m * t.squaredNorm()) * Mat3::Identity() -
                     (t * h_rotated.transpose() + h_rotated * t.transpose()) - m * t * t.transpose();
    return result;
}

// The force (torque about the link origin, force) that a unit rate of the joint needs from the composite.
SpatialVector unit_motion_force(const JointMotion& joint, double m, const Vec3& h, const Mat3& inertia,
                                const char* unreachable) {
    switch (joint.kind) {
        case JointKind::Revolute: return {inertia * joint.axis, cross(joint.axis, h)};
        case JointKind::Prismatic: return {cross(h, joint.axis), m * joint.axis};
        default: internal_failure(unreachable);
    }
}

// The shared passes. `base_rotation` is null for a fixed base.
void composite_rigid_body(const RobotModel& model, Workspace& ws, std::span<const double> q, const Quat* base_rotation,
                          std::span<double> out) {
    const std::size_t joint_count = model.joint_count();
    const std::size_t dof_count = model.dof_count();
    const bool floating = base_rotation != nullptr;
    const std::size_t offset = floating ? 6 : 0;
    const std::size_t rows = dof_count + offset;
    MORVEK_INVARIANT(model.link_count() == joint_count + 1, "model has no root link");
    MORVEK_INVARIANT(ws.frames.size() >= joint_count && ws.composite_masses.size() >= joint_count &&
                         ws.composite_first_moments.size() >= joint_count &&
                         ws.composite_inertias.size() >= joint_count,
                     "workspace smaller than the model");

    std::fill(out.begin(), out.end(), 0.0);

    // Each joint's transform, and each link's own inertia as the start of its composite.
    for (std::size_t j = 0; j < joint_count; ++j) {
        ws.frames[j] = joint_transform(model.joint_motions[j], joint_coordinate(model, j, q));
        const LinkInertia& link = model.link_inertias[j + 1];
        ws.composite_masses[j] = link.mass;
        ws.composite_first_moments[j] = link.first_moment;
        ws.composite_inertias[j] = link.inertia_origin;
    }

    // Children before parents: every subtree gathered about its root link's origin.
    const LinkInertia& root_link = model.link_inertias[0];
    Composite root{root_link.mass, root_link.first_moment, root_link.inertia_origin};
    for (std::size_t j = joint_count; j-- > 0;) {
        const Composite moved = composite_in_parent(ws.frames[j], ws.composite_masses[j], ws.composite_first_moments[j],
                                                    ws.composite_inertias[j]);
        const std::uint64_t parent = model.joint_parent_link[j];
        MORVEK_INVARIANT(parent <= j, "joint parent after its child in tree order");
        if (parent > 0) {
            ws.composite_masses[parent - 1] += moved.mass;
            ws.composite_first_moments[parent - 1] += moved.first_moment;
            ws.composite_inertias[parent - 1] += moved.inertia;
        } else if (floating) {
            root.mass += moved.mass;
            root.first_moment += moved.first_moment;
            root.inertia += moved.inertia;
        }
    }

    // Whole-body spatial inertia about the base origin, world axes.
    if (floating) {
        for (std::size_t k = 0; k < 6; ++k) {
            const Vec3 e = base_rotation->inverse_rotate(Vec3::Unit(static_cast<Eigen::Index>(k % 3)));
            SpatialVector force;
            if (k < 3)
                force = {root.inertia * e, cross(e, root.first_moment)};
            else
                force = {cross(root.first_moment, e), root.mass * e};
            const Vec3 torque_world = base_rotation->rotate(force.angular);
            const Vec3 force_world = base_rotation->rotate(force.linear);
            // The lower part of the column, mirrored, so the block is exactly symmetric.
            for (std::size_t r = k; r < 6; ++r) {
                const double value = r < 3 ? torque_world[static_cast<Eigen::Index>(r)]
                                           : force_world[static_cast<Eigen::Index>(r - 3)];
                out[r + rows * k] = value;
                out[k + rows * r] = value;
            }
        }
    }

    const char* unreachable = floating ? "internal error: entered unreachable code: fixed joints were skipped"
                                       : "internal error: entered unreachable code: fixed joints were skipped above";
    for (std::size_t d = 0; d < dof_count; ++d) {
        const std::uint64_t j = model.dof_joints[d];
        MORVEK_INVARIANT(j < joint_count, "DOF joint outside the model");
        MORVEK_INVARIANT(model.joint_dof[j].has_value(), "active joint has a DOF index");
        SpatialVector force = unit_motion_force(model.joint_motions[j], ws.composite_masses[j],
                                                ws.composite_first_moments[j], ws.composite_inertias[j], unreachable);
        const std::size_t column = d + offset;

        // Walk to the root, projecting the force on every ancestor's axis (the joint itself included).
        std::uint64_t i = j;
        while (true) {
            const JointMotion& joint = model.joint_motions[i];
            if (const auto& dof_i = model.joint_dof[i]) {
                double value = 0.0;
                if (joint.kind == JointKind::Revolute)
                    value = joint.axis.dot(force.angular);
                else if (joint.kind == JointKind::Prismatic)
                    value = joint.axis.dot(force.linear);
                const std::size_t row = *dof_i + offset;
                out[row + rows * column] = value;
                out[column + rows * row] = value;
            }
            const Isometry& parent_T_child = ws.frames[i];
            force.linear = parent_T_child.rotate(force.linear);
            force.angular = parent_T_child.rotate(force.angular) + cross(parent_T_child.translation, force.linear);
            const std::uint64_t parent = model.joint_parent_link[i];
            if (parent == 0) break;
            i = parent - 1;
        }

        if (floating) {
            const Vec3 torque_world = base_rotation->rotate(force.angular);
            const Vec3 force_world = base_rotation->rotate(force.linear);
            for (std::size_t k = 0; k < 3; ++k) {
                const double torque_k = torque_world[static_cast<Eigen::Index>(k)];
                const double force_k = force_world[static_cast<Eigen::Index>(k)];
                out[k + rows * column] = torque_k;
                out[column + rows * k] = torque_k;
                out[3 + k + rows * column] = force_k;
                out[column + rows * (3 + k)] = force_k;
            }
        }
    }
}

}  // namespace

Status compute_mass_matrix_fixed(RobotCore& core, std::span<const double> q, std::span<double> out) {
    const RobotModel& model = *core.model;
    const std::size_t n = model.dof_count();
    MORVEK_TRY(check_input("q", q, n));
    MORVEK_TRY(check_length("mass matrix output", out, n * n));
    composite_rigid_body(model, core.workspace, q, nullptr, out);
    return {};
}

Status compute_mass_matrix_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                    std::span<double> out) {
    const RobotModel& model = *core.model;
    const std::size_t n = model.dof_count();
    MORVEK_TRY(check_input("q", q, n));
    MORVEK_TRY(check_length("mass matrix output", out, (n + 6) * (n + 6)));
    composite_rigid_body(model, core.workspace, q, &base.frame.rotation, out);
    return {};
}

}  // namespace morvek
