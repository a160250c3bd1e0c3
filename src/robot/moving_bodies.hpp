// What every pass needs of a moving body (robot/model.hpp, MovingBody) at the current coordinates: its joint's
// transform, as a matrix for the passes and as a quaternion pose for link poses, the joint's motion subspace
// and the projection on it, and the bodies between a link and the root.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "robot/errors.hpp"
#include "robot/model.hpp"
#include "robot/spatial.hpp"
#include "robot/spatial/sin_cos.hpp"

namespace morvek {

// X = parent_T_body of body b's joint at coordinate θ: the fixed part, then the rotation about the axis or the
// translation along it. An axis along a coordinate axis mixes two columns of the fixed rotation.
[[gnu::always_inline]] inline void set_body_transform(const MovingBody& body, double theta, Transform& X) {
    const Mat3& T = body.tree.rotation;
    X.rotation = T;
    X.translation = body.tree.translation;
    if (body.kind == JointKind::Prismatic) {
        X.translation += T * (body.axis * theta);
        return;
    }
    const SinCos sc = sin_cos(theta);
    const double s = sc.sin;
    const double c = sc.cos;
    const double sa = body.axis_sign * s;
    switch (body.axis_index) {
        case 0:
            X.rotation.col(1) = T.col(1) * c + T.col(2) * sa;
            X.rotation.col(2) = T.col(2) * c - T.col(1) * sa;
            break;
        case 1:
            X.rotation.col(2) = T.col(2) * c + T.col(0) * sa;
            X.rotation.col(0) = T.col(0) * c - T.col(2) * sa;
            break;
        case 2:
            X.rotation.col(0) = T.col(0) * c + T.col(1) * sa;
            X.rotation.col(1) = T.col(1) * c - T.col(0) * sa;
            break;
        default: {
            // Rodrigues: cos θ E + sin θ [a]× + (1 − cos θ) a aᵀ.
            const Vec3& a = body.axis;
            const Mat3 turn = c * Mat3::Identity() + s * skew(a) + (1.0 - c) * (a * a.transpose());
            X.rotation = T * turn;
        }
    }
}

// The same parent_T_body as a quaternion pose: tree_pose ⊗ (a sin(θ/2), cos(θ/2)) for a revolute joint, the
// translation moved along the axis for a prismatic one. For an axis ±e_k the turn's quaternion has one non-zero
// vector component and the product keeps only the terms that it reaches.
[[gnu::always_inline]] inline Isometry body_pose(const MovingBody& body, double theta) {
    const Isometry& fixed = body.tree_pose;
    if (body.kind == JointKind::Prismatic)
        return {fixed.rotation, fixed.translation + fixed.rotation.rotate(body.axis * theta)};
    const SinCos half = sin_cos(theta * 0.5);
    const Quat& a = fixed.rotation;
    const double c = half.cos;
    const double t = body.axis_sign * half.sin;
    switch (body.axis_index) {
        case 0:
            return {{a.w * t + a.x * c, a.y * c + a.z * t, -a.y * t + a.z * c, a.w * c - a.x * t}, fixed.translation};
        case 1:
            return {{a.x * c - a.z * t, a.w * t + a.y * c, a.x * t + a.z * c, a.w * c - a.y * t}, fixed.translation};
        case 2:
            return {{a.x * c + a.y * t, -a.x * t + a.y * c, a.w * t + a.z * c, a.w * c - a.z * t}, fixed.translation};
        default: {
            const double s = half.sin;
            return {a * Quat{body.axis.x() * s, body.axis.y() * s, body.axis.z() * s, c}, fixed.translation};
        }
    }
}

// X[b] for every body b >= 1 at q (X[0] is left alone). Every pass over all bodies starts here, so this is where
// the order of the bodies (each parent before its children) is checked.
inline void compute_body_transforms(const RobotModel& model, std::span<const double> q, std::span<Transform> X) {
    const std::size_t dof_count = model.dof_count();
    MORVEK_INVARIANT(q.size() == dof_count && X.size() > dof_count && model.bodies.size() == dof_count + 1,
                     "body transforms of a model without its bodies");
    for (std::size_t b = 1; b <= dof_count; ++b) {
        MORVEK_INVARIANT(model.bodies[b].parent < b, "body parent after its child");
        set_body_transform(model.bodies[b], q[b - 1], X[b]);
    }
}

// R = P turned by the body's joint about its coordinate axis k, the cosine and sine read from the joint
// transform's rotation: columns a = k + 1 and b = k + 2 (mod 3) mix, column k stays.
[[gnu::always_inline]] inline void turn_about_axis(const MovingBody& body, const Mat3& P, const Mat3& joint,
                                                   Mat3& R) {
    const int k = body.axis_index;
    const int a = (k + 1) % 3, b = (k + 2) % 3;
    const double c = joint(a, a), s = joint(b, a);
    R.col(a) = P.col(a) * c + P.col(b) * s;
    R.col(b) = P.col(b) * c - P.col(a) * s;
    R.col(k) = P.col(k);
}

// X = a_T_parent * X for a body whose X holds its joint transform. When X turns two coordinate axes only
// (MovingBody::aligned), its rotation mixes two columns of the parent's.
[[gnu::always_inline]] inline void compose_with_parent(const MovingBody& body, const Transform& a_T_parent,
                                                       Transform& X) {
    if (!body.aligned) {
        X = a_T_parent * X;
        return;
    }
    const Mat3& P = a_T_parent.rotation;
    X.translation = P * X.translation + a_T_parent.translation;
    if (body.kind == JointKind::Prismatic)
        X.rotation = P;
    else
        turn_about_axis(body, P, X.rotation, X.rotation);
}

// The same into a_T_body, distinct from both: the product is written where it is read next, without the copy of
// a temporary (a 3 × 3 matrix stored a column at a time and copied in other pieces stalls the loads that read it
// back). The chain walks compose this way; the mass matrix, which composes every body after all joint
// transforms are made, in place.
[[gnu::always_inline]] inline void compose_with_parent(const MovingBody& body, const Transform& a_T_parent,
                                                       const Transform& X, Transform& a_T_body) {
    const Mat3& P = a_T_parent.rotation;
    a_T_body.translation.noalias() = P * X.translation;
    a_T_body.translation += a_T_parent.translation;
    if (!body.aligned)
        a_T_body.rotation.noalias() = P * X.rotation;
    else if (body.kind == JointKind::Prismatic)
        a_T_body.rotation = P;
    else
        turn_about_axis(body, P, X.rotation, a_T_body.rotation);
}

// The joint's axis in the axes of a_T_body: a column of its rotation, signed, for an axis ±e_k.
[[gnu::always_inline]] inline Vec3 axis_in(const MovingBody& body, const Transform& a_T_body) {
    if (body.axis_index >= 0) return body.axis_sign * a_T_body.rotation.col(body.axis_index);
    return a_T_body.rotation * body.axis;
}

// S, the joint's motion subspace, in the axes of a_T_body about a's origin: (u, p × u) for a revolute joint, (0, u)
// for a prismatic one, u the axis and p the body origin in a.
[[gnu::always_inline]] inline Motion subspace_in(const MovingBody& body, const Transform& a_T_body) {
    const Vec3 u = axis_in(body, a_T_body);
    if (body.kind == JointKind::Prismatic) return {Vec3::Zero(), u};
    return {u, cross(a_T_body.translation, u)};
}

// S q̇ for a joint rate (S itself for a unit rate, S q̈ for a joint acceleration), body axes.
inline Motion along_joint(const MovingBody& body, double rate) {
    if (body.kind == JointKind::Prismatic) return {Vec3::Zero(), body.axis * rate};
    return {body.axis * rate, Vec3::Zero()};
}

// The wrench through a body's joint projected on its axis, Sᵀ f.
inline double project_on_axis(const MovingBody& body, const Force& f) {
    return body.kind == JointKind::Prismatic ? body.axis.dot(f.linear) : body.axis.dot(f.angular);
}

// Writes the bodies from `link`'s body towards the root (that body first, the child of the root last; body 0
// itself is not written) into `chain` and returns how many were written; the root link's chain is empty.
inline std::size_t collect_body_chain(const RobotModel& model, std::uint64_t link, std::span<std::uint64_t> chain) {
    MORVEK_INVARIANT(link < model.link_placements.size(), "link index outside the model");
    std::size_t count = 0;
    for (std::uint64_t b = model.link_placements[link].body; b != 0; b = model.bodies[b].parent) {
        MORVEK_INVARIANT(count < chain.size() && b < model.bodies.size(), "body chain longer than the chain workspace");
        chain[count++] = b;
    }
    return count;
}

}  // namespace morvek
