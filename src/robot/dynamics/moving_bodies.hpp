// What the dynamics passes share about the moving bodies (robot/model.hpp, MovingBody): the transform of each
// body's joint at the current coordinates and the projection on its axis.
#pragma once

#include <cmath>
#include <span>

#include "robot/errors.hpp"
#include "robot/model.hpp"
#include "robot/spatial/sin_cos.hpp"
#include "robot/spatial.hpp"

namespace morvek {

// X = parent_T_child of body b's joint at coordinate θ: the fixed part, then the rotation about the axis or the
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

// X[b] for every body b >= 1 at q (X[0] is left alone). Every pass over the bodies starts here, so this is where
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

// S q̇ for a joint rate (S itself for a unit rate, S q̈ for a joint acceleration).
inline Motion along_joint(const MovingBody& body, double rate) {
    if (body.kind == JointKind::Prismatic) return {Vec3::Zero(), body.axis * rate};
    return {body.axis * rate, Vec3::Zero()};
}

// The wrench through a body's joint projected on its axis, Sᵀ f.
inline double project_on_axis(const MovingBody& body, const Force& f) {
    return body.kind == JointKind::Prismatic ? body.axis.dot(f.linear) : body.axis.dot(f.angular);
}

}  // namespace morvek
