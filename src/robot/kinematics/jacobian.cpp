#include "robot/kinematics/jacobian.hpp"

#include <algorithm>

#include "robot/kinematics/forward_kinematics.hpp"
#include "robot/kinematics/joint_transform.hpp"

namespace morvek {
namespace {

constexpr const char* kFixedWithDof = "internal error: entered unreachable code: fixed joints have no DOF index";
constexpr const char* kUnreachable = "internal error: entered unreachable code";

void check_column(std::span<const double> matrix, std::size_t column) {
    MORVEK_INVARIANT(6 * column + 6 <= matrix.size(), "Jacobian column outside its buffer");
}

void write_angular(std::span<double> matrix, std::size_t column, const Vec3& angular) {
    check_column(matrix, column);
    double* c = matrix.data() + 6 * column;
    c[0] = angular.x();
    c[1] = angular.y();
    c[2] = angular.z();
}

void write_linear(std::span<double> matrix, std::size_t column, const Vec3& linear) {
    check_column(matrix, column);
    double* c = matrix.data() + 6 * column;
    c[3] = linear.x();
    c[4] = linear.y();
    c[5] = linear.z();
}

void write_column(std::span<double> matrix, std::size_t column, const Vec3& angular, const Vec3& linear) {
    write_angular(matrix, column, angular);
    write_linear(matrix, column, linear);
}

Vec3 read_angular(std::span<const double> matrix, std::size_t column) {
    check_column(matrix, column);
    const double* c = matrix.data() + 6 * column;
    return Vec3(c[0], c[1], c[2]);
}

Vec3 read_linear(std::span<const double> matrix, std::size_t column) {
    check_column(matrix, column);
    const double* c = matrix.data() + 6 * column;
    return Vec3(c[3], c[4], c[5]);
}

const JointMotion& motion_of(const RobotModel& model, std::uint64_t joint) {
    MORVEK_INVARIANT(joint < model.joint_motions.size() && joint < model.joint_dof.size(),
                     "joint index outside the model");
    return model.joint_motions[joint];
}

const Isometry& frame_of(std::span<const Isometry> frames, std::uint64_t joint) {
    MORVEK_INVARIANT(joint < frames.size(), "joint index outside the frame workspace");
    return frames[joint];
}

Status check_workspace_buffers(const RobotModel& model, std::size_t frame_count, std::size_t jacobian_length) {
    if (frame_count != model.joint_count()) return wrong_length("frame workspace", model.joint_count(), frame_count);
    if (jacobian_length != 6 * model.dof_count())
        return wrong_length("jacobian output", 6 * model.dof_count(), jacobian_length);
    return {};
}

Status check_inputs(const RobotModel& model, std::span<const double> q, std::span<const double> qd,
                    bool with_qd, std::size_t expected_output, std::size_t output_length, const char* output_name,
                    LinkId link) {
    MORVEK_TRY(check_joint_slice(model, q, "q"));
    if (with_qd) MORVEK_TRY(check_joint_slice(model, qd, "qd"));
    if (output_length != expected_output) return wrong_length(output_name, expected_output, output_length);
    if (!model.owns(link)) return errors::InvalidLinkId{};
    return {};
}

}  // namespace

Status assemble_world_jacobian(const RobotModel& model, std::span<const double> q, std::uint64_t link,
                               const Isometry& world_T_base, std::size_t base_columns, Workspace& workspace,
                               std::span<double> output) {
    MORVEK_TRY(check_workspace_buffers(model, workspace.frames.size(), workspace.jacobian_buffer.size()));
    std::span<Isometry> frames(workspace.frames);

    // frames[j]: orientation of link j + 1 in world axes and its origin relative to the base origin.
    const std::size_t count = collect_link_chain(model.joint_parent_link, link, workspace.chain);
    Isometry accumulated{world_T_base.rotation, Vec3::Zero()};
    for (std::size_t i = count; i-- > 0;) {
        const std::uint64_t j = workspace.chain[i];
        accumulated = accumulated * joint_transform(motion_of(model, j), joint_coordinate(model, j, q));
        MORVEK_INVARIANT(j < frames.size(), "joint index outside the frame workspace");
        frames[j] = accumulated;
    }
    const Vec3 p_k = link == 0 ? Vec3::Zero() : frame_of(frames, link - 1).translation;

    std::fill(output.begin(), output.end(), 0.0);
    if (base_columns == 6) {
        for (int k = 0; k < 3; ++k) {
            const Vec3 e = Vec3::Unit(k);
            write_column(output, k, e, cross(e, p_k));
            write_column(output, 3 + k, Vec3::Zero(), e);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t j = workspace.chain[i];
        const JointMotion& joint = motion_of(model, j);
        const auto& dof = model.joint_dof[j];
        if (!dof) continue;
        const std::size_t column = *dof + base_columns;
        const Isometry& frame = frame_of(frames, j);
        const Vec3 u = frame.rotate(joint.axis);
        switch (joint.kind) {
            case JointKind::Revolute: write_column(output, column, u, cross(u, p_k - frame.translation)); break;
            case JointKind::Prismatic: write_column(output, column, Vec3::Zero(), u); break;
            default: internal_failure(kUnreachable);
        }
    }
    return {};
}

Result<Isometry> compute_chain_jacobian(const RobotModel& model, std::span<const Isometry> frames, std::uint64_t link,
                                        std::span<const std::uint64_t> chain, std::span<double> jacobian,
                                        bool zero_first) {
    MORVEK_TRY(check_workspace_buffers(model, frames.size(), jacobian.size()));
    if (zero_first) std::fill(jacobian.begin(), jacobian.end(), 0.0);

    const Isometry base_T_link = link == 0 ? Isometry::identity() : frame_of(frames, link - 1);
    const Vec3& p_k = base_T_link.translation;
    for (const std::uint64_t j : chain) {
        const JointMotion& joint = motion_of(model, j);
        const auto& dof = model.joint_dof[j];
        if (!dof) continue;
        const Isometry& frame = frame_of(frames, j);
        const Vec3 u = frame.rotate(joint.axis);
        switch (joint.kind) {
            case JointKind::Revolute: write_column(jacobian, *dof, u, cross(u, p_k - frame.translation)); break;
            case JointKind::Prismatic: write_linear(jacobian, *dof, u); break;
            default: internal_failure(kFixedWithDof);
        }
    }
    return base_T_link;
}

Result<Isometry> compute_jacobian_derivative_in_base(const RobotModel& model, std::span<const double> q,
                                                     std::span<const double> qd, std::uint64_t link,
                                                     Workspace& workspace) {
    std::span<double> derivative(workspace.jacobian_derivative_buffer);
    std::fill(derivative.begin(), derivative.end(), 0.0);
    if (link == 0) {
        std::fill(workspace.jacobian_buffer.begin(), workspace.jacobian_buffer.end(), 0.0);
        return Isometry::identity();
    }

    const std::size_t count = collect_link_chain(model.joint_parent_link, link, workspace.chain);
    const std::span<const std::uint64_t> chain(workspace.chain.data(), count);
    MORVEK_TRY(compute_chain_frames(model, q, chain, workspace.frames));
    const std::span<const Isometry> frames(workspace.frames);
    MORVEK_INVARIANT(workspace.angular_velocities.size() >= model.joint_count() &&
                         workspace.joint_linear_velocities.size() >= model.joint_count(),
                     "velocity workspace shorter than the joint count");

    // Velocities of every chain link (base axes, base at rest), from the root end.
    Vec3 p_prev = Vec3::Zero();
    Vec3 omega = Vec3::Zero();
    Vec3 v = Vec3::Zero();
    for (std::size_t i = count; i-- > 0;) {
        const std::uint64_t j = chain[i];
        const JointMotion& joint = motion_of(model, j);
        const Isometry& frame = frame_of(frames, j);
        const Vec3& p_j = frame.translation;
        v += cross(omega, p_j - p_prev);
        const Vec3 u = frame.rotate(joint.axis);
        const double rate = joint_coordinate(model, j, qd);
        if (joint.kind == JointKind::Revolute) {
            omega += u * rate;
        } else if (joint.kind == JointKind::Prismatic) {
            v += u * rate;
        }
        workspace.angular_velocities[j] = omega;
        workspace.joint_linear_velocities[j] = v;
        p_prev = p_j;
    }
    const Vec3 v_k = v;
    const Vec3& p_k = frame_of(frames, link - 1).translation;

    for (const std::uint64_t j : chain) {
        const JointMotion& joint = motion_of(model, j);
        const auto& dof = model.joint_dof[j];
        if (!dof) continue;
        const Isometry& frame = frame_of(frames, j);
        const Vec3 u = frame.rotate(joint.axis);
        const Vec3 g = cross(workspace.angular_velocities[j], u);
        switch (joint.kind) {
            case JointKind::Revolute:
                write_column(derivative, *dof, g,
                             cross(g, p_k - frame.translation) + cross(u, v_k - workspace.joint_linear_velocities[j]));
                break;
            case JointKind::Prismatic: write_linear(derivative, *dof, g); break;
            default: internal_failure(kFixedWithDof);
        }
    }

    return compute_chain_jacobian(model, frames, link, chain, workspace.jacobian_buffer, true);
}

void rotate_columns_to_world(std::size_t dof_count, const Isometry& world_T_base,
                             std::span<const double> jacobian_derivative, std::span<double> output) {
    std::fill(output.begin(), output.end(), 0.0);
    const Quat& world_R_base = world_T_base.rotation;
    for (std::size_t c = 0; c < dof_count; ++c) {
        write_column(output, c, world_R_base.rotate(read_angular(jacobian_derivative, c)),
                     world_R_base.rotate(read_linear(jacobian_derivative, c)));
    }
}

void assemble_floating_jacobian_derivative(std::size_t dof_count, const BaseState& base, std::span<const double> qd,
                                           const Isometry& base_T_link, std::span<const double> jacobian,
                                           std::span<const double> jacobian_derivative, std::span<double> output) {
    std::fill(output.begin(), output.end(), 0.0);
    MORVEK_INVARIANT(qd.size() >= dof_count, "qd shorter than the DOF count");
    const Quat& world_R_base = base.frame.rotation;
    const Vec3& omega_b = base.velocity.angular;

    // s: velocity of the link origin relative to the base (base axes); u: rate of change of the world vector
    // from the base origin to the link origin.
    Vec3 s = Vec3::Zero();
    for (std::size_t c = 0; c < dof_count; ++c) s += read_linear(jacobian, c) * qd[c];
    const Vec3 u = world_R_base.rotate(s) + cross(omega_b, world_R_base.rotate(base_T_link.translation));
    for (int k = 0; k < 3; ++k) write_column(output, k, Vec3::Zero(), cross(Vec3::Unit(k), u));

    for (std::size_t c = 0; c < dof_count; ++c) {
        // Columns of DOFs off the link's chain are zero in both and stay zero.
        if (read_angular(jacobian, c).isZero(0.0) && read_linear(jacobian, c).isZero(0.0) &&
            read_angular(jacobian_derivative, c).isZero(0.0) && read_linear(jacobian_derivative, c).isZero(0.0))
            continue;
        const Vec3 j_angular = world_R_base.rotate(read_angular(jacobian, c));
        const Vec3 j_linear = world_R_base.rotate(read_linear(jacobian, c));
        write_column(output, 6 + c,
                     world_R_base.rotate(read_angular(jacobian_derivative, c)) + cross(omega_b, j_angular),
                     world_R_base.rotate(read_linear(jacobian_derivative, c)) + cross(omega_b, j_linear));
    }
}

Status compute_jacobian_fixed(RobotCore& core, std::span<const double> q, LinkId link, std::span<double> output) {
    const RobotModel& model = *core.model;
    MORVEK_TRY(check_inputs(model, q, {}, false, 6 * model.dof_count(), output.size(), "jacobian output", link));
    return assemble_world_jacobian(model, q, link.link_index, core.base_frame, 0, core.workspace, output);
}

Status compute_jacobian_floating(RobotCore& core, const BaseState& base, std::span<const double> q, LinkId link,
                                 std::span<double> output) {
    const RobotModel& model = *core.model;
    MORVEK_TRY(check_inputs(model, q, {}, false, 6 * model.dof_count() + 36, output.size(), "jacobian output", link));
    return assemble_world_jacobian(model, q, link.link_index, base.frame, 6, core.workspace, output);
}

Status compute_jacobian_derivative_fixed(RobotCore& core, std::span<const double> q, std::span<const double> qd,
                                         LinkId link, std::span<double> output) {
    const RobotModel& model = *core.model;
    MORVEK_TRY(check_inputs(model, q, qd, true, 6 * model.dof_count(), output.size(), "jacobian derivative output",
                            link));
    auto in_base = compute_jacobian_derivative_in_base(model, q, qd, link.link_index, core.workspace);
    if (!in_base.ok()) return std::move(in_base).error();
    rotate_columns_to_world(model.dof_count(), core.base_frame, core.workspace.jacobian_derivative_buffer, output);
    return {};
}

Status compute_jacobian_derivative_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                            std::span<const double> qd, LinkId link, std::span<double> output) {
    const RobotModel& model = *core.model;
    MORVEK_TRY(check_inputs(model, q, qd, true, 6 * model.dof_count() + 36, output.size(),
                            "jacobian derivative output", link));
    auto in_base = compute_jacobian_derivative_in_base(model, q, qd, link.link_index, core.workspace);
    if (!in_base.ok()) return std::move(in_base).error();
    assemble_floating_jacobian_derivative(model.dof_count(), base, qd, *in_base, core.workspace.jacobian_buffer,
                                          core.workspace.jacobian_derivative_buffer, output);
    return {};
}

}  // namespace morvek
