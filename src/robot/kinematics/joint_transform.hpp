// The joint transform and the chain of joints from a link to the root.
//
// Joint j maps coordinates in its child link j + 1 into its parent link p(j) = joint_parent_link[j]:
// parent_T_child = origin · motion(θ), with motion a rotation about the unit axis (revolute) or a
// translation along it (prismatic), and the identity for a fixed joint.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "robot/model.hpp"
#include "robot/spatial/sin_cos.hpp"

namespace morvek {

// parent_T_child of one joint at coordinate θ. Cannot fail. For an axis ±e_k the motion quaternion has one
// non-zero vector component and the product with the origin keeps only the terms that it reaches.
[[gnu::always_inline]] inline Isometry joint_transform(const JointMotion& joint, double theta) {
    switch (joint.kind) {
        case JointKind::Revolute: {
            const SinCos half = sin_cos(theta * 0.5);
            const Quat& a = joint.origin_rotation;
            const double c = half.cos;
            const double t = joint.axis_sign * half.sin;
            switch (joint.axis_index) {
                case 0:
                    return {{a.w * t + a.x * c, a.y * c + a.z * t, -a.y * t + a.z * c, a.w * c - a.x * t},
                            joint.origin_translation};
                case 1:
                    return {{a.x * c - a.z * t, a.w * t + a.y * c, a.x * t + a.z * c, a.w * c - a.y * t},
                            joint.origin_translation};
                case 2:
                    return {{a.x * c + a.y * t, -a.x * t + a.y * c, a.w * t + a.z * c, a.w * c - a.z * t},
                            joint.origin_translation};
                default: {
                    const double s = half.sin;
                    const Quat motion{joint.axis.x() * s, joint.axis.y() * s, joint.axis.z() * s, c};
                    return {a * motion, joint.origin_translation};
                }
            }
        }
        case JointKind::Prismatic:
            return {joint.origin_rotation, joint.origin_translation + joint.origin_rotation.rotate(joint.axis * theta)};
        default:
            return {joint.origin_rotation, joint.origin_translation};
    }
}

// The coordinate of joint j taken from a DOF-ordered slice (q, qd or qdd): values[dof] for a movable joint,
// 0 for a fixed one. A DOF outside the slice breaks an invariant.
inline double joint_coordinate(const RobotModel& model, std::size_t joint, std::span<const double> values) {
    const auto& dof = model.joint_dof[joint];
    if (!dof) return 0.0;
    MORVEK_INVARIANT(*dof < values.size(), "joint DOF index outside the coordinate slice");
    return values[*dof];
}

// Writes the joints from link k towards the root (k − 1 first, the joint leaving the root last) into `chain`
// and returns how many were written; link 0 has an empty chain.
inline std::size_t collect_link_chain(std::span<const std::uint64_t> joint_parent_link, std::uint64_t link,
                                      std::span<std::uint64_t> chain) {
    std::size_t count = 0;
    while (link != 0) {
        MORVEK_INVARIANT(count < chain.size(), "link chain longer than the chain workspace");
        MORVEK_INVARIANT(link - 1 < joint_parent_link.size(), "joint index outside the model");
        chain[count++] = link - 1;
        link = joint_parent_link[link - 1];
    }
    return count;
}

}  // namespace morvek
