#include "robot/kinematics/forward_kinematics.hpp"

#include <algorithm>
#include <cmath>

#include "robot/kinematics/joint_transform.hpp"

namespace morvek {

Status check_joint_slice(const RobotModel& model, std::span<const double> values, const char* name) {
    if (values.size() != model.dof_count()) return wrong_length(name, model.dof_count(), values.size());
    if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) return non_finite(name);
    return {};
}

namespace {

Status check_link(const RobotModel& model, LinkId link) {
    if (!model.owns(link)) return errors::InvalidLinkId{};
    return {};
}

const JointMotion& motion_of(const RobotModel& model, std::uint64_t joint) {
    MORVEK_INVARIANT(joint < model.joint_motions.size(), "joint index outside the model");
    return model.joint_motions[joint];
}

}  // namespace

Status compute_chain_frames(const RobotModel& model, std::span<const double> q, std::span<const std::uint64_t> chain,
                            std::span<Isometry> frames) {
    MORVEK_TRY(check_joint_slice(model, q, "q"));
    if (frames.size() != model.joint_count()) return wrong_length("frame workspace", model.joint_count(), frames.size());

    Isometry base_T_link = Isometry::identity();
    for (std::size_t i = chain.size(); i-- > 0;) {
        const std::uint64_t j = chain[i];
        base_T_link = base_T_link * joint_transform(motion_of(model, j), joint_coordinate(model, j, q));
        frames[j] = base_T_link;
    }
    return {};
}

Result<Isometry> compute_link_pose(const RobotModel& model, const Isometry& world_T_base, std::span<const double> q,
                                   LinkId link, std::span<std::uint64_t> chain) {
    MORVEK_TRY(check_joint_slice(model, q, "q"));
    MORVEK_TRY(check_link(model, link));

    const std::size_t count = collect_link_chain(model.joint_parent_link, link.link_index, chain);
    Isometry base_T_link = Isometry::identity();
    for (std::size_t i = count; i-- > 0;) {
        const std::uint64_t j = chain[i];
        base_T_link = base_T_link * joint_transform(motion_of(model, j), joint_coordinate(model, j, q));
    }
    return world_T_base * base_T_link;
}

Status compute_all_link_poses(const RobotModel& model, const Isometry& world_T_base, std::span<const double> q,
                              std::span<Isometry> frames, std::span<Isometry> output) {
    MORVEK_TRY(check_joint_slice(model, q, "q"));
    if (output.size() != model.link_count())
        return wrong_length("all link poses output", model.link_count(), output.size());

    const std::size_t joint_count = model.joint_count();
    MORVEK_INVARIANT(frames.size() >= joint_count, "frame workspace shorter than the joint count");
    MORVEK_INVARIANT(model.joint_parent_link.size() == joint_count, "parent table shorter than the joint count");
    output[0] = world_T_base;
    for (std::size_t j = 0; j < joint_count; ++j) {
        const std::uint64_t parent = model.joint_parent_link[j];
        MORVEK_INVARIANT(parent <= j, "parent link after its joint");
        const Isometry base_T_parent = parent == 0 ? Isometry::identity() : frames[parent - 1];
        frames[j] = base_T_parent * joint_transform(motion_of(model, j), joint_coordinate(model, j, q));
        output[j + 1] = world_T_base * frames[j];
    }
    return {};
}

Result<SpatialVector> compute_link_twist(const RobotModel& model, const Isometry& world_T_base,
                                         const SpatialVector& base_twist, std::span<const double> q,
                                         std::span<const double> qd, LinkId link, const Isometry& link_T_tool,
                                         std::span<std::uint64_t> chain) {
    MORVEK_TRY(check_joint_slice(model, q, "q"));
    MORVEK_TRY(check_joint_slice(model, qd, "qd"));
    const double tool_numbers[7] = {link_T_tool.translation.x(), link_T_tool.translation.y(),
                                    link_T_tool.translation.z(), link_T_tool.rotation.x,
                                    link_T_tool.rotation.y,      link_T_tool.rotation.z,
                                    link_T_tool.rotation.w};
    for (double v : tool_numbers)
        if (!std::isfinite(v)) return non_finite("tool frame");
    MORVEK_TRY(check_link(model, link));

    // Base-frame axes, relative to the base origin; v is the velocity of the current link origin.
    const std::size_t count = collect_link_chain(model.joint_parent_link, link.link_index, chain);
    Quat base_R_link = Quat::identity();
    Vec3 p = Vec3::Zero();
    Vec3 omega = Vec3::Zero();
    Vec3 v = Vec3::Zero();
    for (std::size_t i = count; i-- > 0;) {
        const std::uint64_t j = chain[i];
        const JointMotion& joint = motion_of(model, j);
        const Isometry parent_T_child = joint_transform(joint, joint_coordinate(model, j, q));
        const Vec3 d = base_R_link.rotate(parent_T_child.translation);
        base_R_link = base_R_link * parent_T_child.rotation;
        p += d;
        v += cross(omega, d);
        const Vec3 u = base_R_link.rotate(joint.axis);
        const double rate = joint_coordinate(model, j, qd);
        if (joint.kind == JointKind::Revolute) {
            omega += u * rate;
        } else if (joint.kind == JointKind::Prismatic) {
            v += u * rate;
        }
    }
    const Vec3 r = base_R_link.rotate(link_T_tool.translation);
    v += cross(omega, r);
    p += r;

    const Quat& world_R_base = world_T_base.rotation;
    const Vec3 p_world = world_R_base.rotate(p);
    return SpatialVector{world_R_base.rotate(omega) + base_twist.angular,
                         world_R_base.rotate(v) + base_twist.linear + cross(base_twist.angular, p_world)};
}

Result<SpatialVector> compute_link_acceleration(const RobotModel& model, const Isometry& world_T_base,
                                                const SpatialVector& base_twist,
                                                const SpatialVector& base_acceleration, std::span<const double> q,
                                                std::span<const double> qd, std::span<const double> qdd,
                                                LinkId link, std::span<std::uint64_t> chain) {
    MORVEK_TRY(check_joint_slice(model, q, "q"));
    MORVEK_TRY(check_joint_slice(model, qd, "qd"));
    MORVEK_TRY(check_joint_slice(model, qdd, "qdd"));
    MORVEK_TRY(check_link(model, link));

    // Base-frame axes, relative to the base origin: angular velocity omega and acceleration alpha of the current
    // link, velocity v and classical acceleration acc of its origin.
    const std::size_t count = collect_link_chain(model.joint_parent_link, link.link_index, chain);
    Quat base_R_link = Quat::identity();
    Vec3 p = Vec3::Zero();
    Vec3 omega = Vec3::Zero();
    Vec3 v = Vec3::Zero();
    Vec3 alpha = Vec3::Zero();
    Vec3 acc = Vec3::Zero();
    for (std::size_t i = count; i-- > 0;) {
        const std::uint64_t j = chain[i];
        const JointMotion& joint = motion_of(model, j);
        const Isometry parent_T_child = joint_transform(joint, joint_coordinate(model, j, q));
        const Vec3 d = base_R_link.rotate(parent_T_child.translation);
        base_R_link = base_R_link * parent_T_child.rotation;
        p += d;
        v += cross(omega, d);
        acc += cross(alpha, d) + cross(omega, cross(omega, d));
        const Vec3 u = base_R_link.rotate(joint.axis);
        const double rate = joint_coordinate(model, j, qd);
        const double rate_dot = joint_coordinate(model, j, qdd);
        if (joint.kind == JointKind::Revolute) {
            alpha += u * rate_dot + rate * cross(omega, u);
            omega += u * rate;
        } else if (joint.kind == JointKind::Prismatic) {
            acc += u * rate_dot + 2.0 * rate * cross(omega, u);
            v += u * rate;
        }
    }

    const Quat& world_R_base = world_T_base.rotation;
    const Vec3& omega_b = base_twist.angular;
    const Vec3& alpha_b = base_acceleration.angular;
    const Vec3 p_world = world_R_base.rotate(p);
    return SpatialVector{alpha_b + world_R_base.rotate(alpha) + cross(omega_b, world_R_base.rotate(omega)),
                         base_acceleration.linear + cross(alpha_b, p_world) + cross(omega_b, cross(omega_b, p_world)) +
                             2.0 * cross(omega_b, world_R_base.rotate(v)) + world_R_base.rotate(acc)};
}

}  // namespace morvek
