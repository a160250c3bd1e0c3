// Rigid transforms, in two forms of one thing.
//
// Frames in names: `a_T_b` maps coordinates in frame b into frame a, so `a_T_b * b_T_c == a_T_c` and
// `a_T_b.apply(x_b)` is `x_a` for a point, a Motion or a Force alike.
//
// Isometry holds the rotation as a unit quaternion: the form in which poses cross into and out of the engine
// (base frames, tools, targets, link poses). Link poses are composed in it too, because the sign of the
// quaternion they give out is part of the result (a joint turned by 2π gives the negated quaternion) and a
// rotation matrix does not carry it. Transform holds the rotation as a matrix: the form every other pass works
// in, where one rotation turns many vectors.
#pragma once

#include "robot/spatial/motion.hpp"
#include "robot/spatial/vectors.hpp"

namespace morvek {

struct SpatialInertia;

// A rotation, then a translation: 7 numbers (quaternion x, y, z, w, translation x, y, z).
struct Isometry {
    Quat rotation;
    Vec3 translation = Vec3::Zero();

    static Isometry identity() { return {}; }

    Vec3 apply(const Vec3& point) const { return rotation.rotate(point) + translation; }
    Vec3 rotate(const Vec3& vector) const { return rotation.rotate(vector); }

    Isometry inverse() const {
        const Quat conj = rotation.conjugate();
        return {conj, -conj.rotate(translation)};
    }
};

// A · B: apply B first, then A. Neither factor's quaternion is renormalised. The translation is summed per
// component for the reason Quat::rotate gives.
inline Isometry operator*(const Isometry& a, const Isometry& b) {
    const Vec3 moved = a.rotation.rotate(b.translation);
    return {a.rotation * b.rotation, Vec3(a.translation.x() + moved.x(), a.translation.y() + moved.y(),
                                          a.translation.z() + moved.z())};
}

// a_T_b = (R, p): R turns b's axes into a's, p is b's origin in a's coordinates.
struct Transform {
    Mat3 rotation = Mat3::Identity();
    Vec3 translation = Vec3::Zero();

    static Transform identity() { return {}; }
    static Transform of(const Isometry& pose) { return {pose.rotation.matrix(), pose.translation}; }

    Vec3 apply(const Vec3& point) const { return rotation * point + translation; }
    Vec3 rotate(const Vec3& vector) const { return rotation * vector; }

    // (R ω, R v + p × R ω): the same motion about a's origin, in a's axes.
    Motion apply(const Motion& m) const {
        const Vec3 angular = rotation * m.angular;
        return {angular, rotation * m.linear + cross(translation, angular)};
    }
    // (Rᵀ ω, Rᵀ (v + ω × p)): a motion given in a, seen in b (in a parent-to-child transform, Featherstone's X).
    Motion apply_inverse(const Motion& m) const {
        return {rotation.transpose() * m.angular, rotation.transpose() * (m.linear + cross(m.angular, translation))};
    }
    // (R n + p × R f, R f): the same force about a's origin, in a's axes (Xᵀ f for a parent-to-child X).
    Force apply(const Force& f) const {
        const Vec3 linear = rotation * f.linear;
        return {rotation * f.angular + cross(translation, linear), linear};
    }
    // The same body's inertia in a: mass, R c + p and R I Rᵀ (spatial/inertia.hpp).
    SpatialInertia apply(const SpatialInertia& inertia) const;
};

inline Transform operator*(const Transform& a, const Transform& b) {
    return {a.rotation * b.rotation, a.rotation * b.translation + a.translation};
}

}  // namespace morvek
