// Spatial vectors, transforms and inertias of the dynamics passes, angular part first.
//
// A Motion (a twist or a spatial acceleration) and a Force (a torque about the frame origin, then a force) are
// distinct types because they transform differently. A JointTransform is parent_T_child = (R, p): R rotates
// child axes into parent axes and p is the child origin in parent coordinates; it moves motions from the parent
// into the child (X m) and forces from the child into the parent (Xᵀ f). A SpatialInertia is held as mass,
// centre of mass and rotational inertia about the centre of mass, which keeps inertias of masses near a joint
// axis free of the cancellation of parallel-axis sums. An articulated inertia is a general symmetric 6 × 6
// matrix, moved to the parent in 3 × 3 blocks.
#pragma once

#include "robot/spatial.hpp"

namespace morvek {

// Six numbers, angular part first; the tag keeps motions and forces apart.
template <class Tag>
struct SpatialSix {
    Vec3 angular = Vec3::Zero();
    Vec3 linear = Vec3::Zero();

    Vec6 stacked() const {
        Vec6 v;
        v << angular, linear;
        return v;
    }
    SpatialSix& operator+=(const SpatialSix& other) {
        angular += other.angular;
        linear += other.linear;
        return *this;
    }
    friend SpatialSix operator+(const SpatialSix& a, const SpatialSix& b) {
        return {a.angular + b.angular, a.linear + b.linear};
    }
};

using Motion = SpatialSix<struct MotionTag>;
using Force = SpatialSix<struct ForceTag>;

// mᵀ f, the power of a force along a motion.
inline double dot(const Motion& m, const Force& f) { return m.angular.dot(f.angular) + m.linear.dot(f.linear); }

// v × m, the cross product of two motions.
inline Motion cross(const Motion& v, const Motion& m) {
    return {cross(v.angular, m.angular), cross(v.angular, m.linear) + cross(v.linear, m.angular)};
}

// v ×* f, the cross product of a motion and a force.
inline Force cross(const Motion& v, const Force& f) {
    return {cross(v.angular, f.angular) + cross(v.linear, f.linear), cross(v.angular, f.linear)};
}

// [a]×, so that skew(a) * b == cross(a, b).
inline Mat3 skew(const Vec3& a) {
    Mat3 m;
    m << 0.0, -a.z(), a.y(), a.z(), 0.0, -a.x(), -a.y(), a.x(), 0.0;
    return m;
}

struct JointTransform {
    Mat3 rotation = Mat3::Identity();  // R, child axes into parent axes
    Vec3 translation = Vec3::Zero();   // p, child origin in parent coordinates

    // X m: a motion given in the parent frame, seen in the child frame.
    Motion motion_to_child(const Motion& m) const {
        return {rotation.transpose() * m.angular,
                rotation.transpose() * (m.linear + cross(m.angular, translation))};
    }
    // Xᵀ f: a force given in the child frame, seen in the parent frame.
    Force force_to_parent(const Force& f) const {
        const Vec3 linear = rotation * f.linear;
        return {rotation * f.angular + cross(translation, linear), linear};
    }
};

// a_T_b * b_T_c == a_T_c.
inline JointTransform operator*(const JointTransform& a, const JointTransform& b) {
    return {a.rotation * b.rotation, a.rotation * b.translation + a.translation};
}

struct SpatialInertia {
    double mass = 0.0;
    Vec3 com = Vec3::Zero();           // centre of mass c
    Mat3 inertia = Mat3::Zero();       // rotational inertia about the centre of mass

    // I v: the momentum of the body moving with v.
    Force operator*(const Motion& v) const {
        const Vec3 linear = mass * (v.linear + cross(v.angular, com));
        return {inertia * v.angular + cross(com, linear), linear};
    }

    // The same body seen from the parent frame of `X`: Xᵀ I X.
    SpatialInertia to_parent(const JointTransform& X) const {
        return {mass, X.rotation * com + X.translation, X.rotation * inertia * X.rotation.transpose()};
    }

    // The rigid union of two bodies given in the same frame.
    SpatialInertia& operator+=(const SpatialInertia& other);

    // [[I_c + m [c]×[c]×ᵀ, m [c]×], [m [c]×ᵀ, m E]], the parallel-axis term formed entry by entry.
    Mat6 matrix() const;
};

// target += m (|d|² E − d dᵀ) = −m [d]×[d]×, each entry a sum of products of distinct components, added entry
// by entry.
inline void add_point_mass_inertia(Mat3& target, double mass, const Vec3& d) {
    const double xx = d.x() * d.x(), yy = d.y() * d.y(), zz = d.z() * d.z();
    const double xy = mass * (d.x() * d.y()), xz = mass * (d.x() * d.z()), yz = mass * (d.y() * d.z());
    target(0, 0) += mass * (yy + zz);
    target(1, 1) += mass * (xx + zz);
    target(2, 2) += mass * (xx + yy);
    target(0, 1) -= xy;
    target(1, 0) -= xy;
    target(0, 2) -= xz;
    target(2, 0) -= xz;
    target(1, 2) -= yz;
    target(2, 1) -= yz;
}

// With M = m₁ + m₂, the centre moves to (m₁ c₁ + m₂ c₂) / M and the two parallel-axis terms sum to
// (m₁ m₂ / M) (|d|² E − d dᵀ) with d = c₁ − c₂.
inline SpatialInertia& SpatialInertia::operator+=(const SpatialInertia& other) {
    // A massless side leaves the other's centre of mass exactly as it is.
    if (other.mass == 0.0) {
        inertia += other.inertia;
        return *this;
    }
    if (mass == 0.0) {
        mass = other.mass;
        com = other.com;
        inertia += other.inertia;
        return *this;
    }
    const double total = mass + other.mass;
    const double inverse_total = 1.0 / total;
    inertia += other.inertia;
    add_point_mass_inertia(inertia, mass * other.mass * inverse_total, com - other.com);
    com = (mass * com + other.mass * other.com) * inverse_total;
    mass = total;
    return *this;
}

inline Mat6 SpatialInertia::matrix() const {
    const Mat3 h = mass * skew(com);
    Mat6 m;
    Mat3 about_origin = inertia;
    add_point_mass_inertia(about_origin, mass, com);
    m.topLeftCorner<3, 3>() = about_origin;
    m.topRightCorner<3, 3>() = h;
    m.bottomLeftCorner<3, 3>() = h.transpose();
    m.bottomRightCorner<3, 3>() = mass * Mat3::Identity();
    return m;
}

// IA m for an articulated inertia IA.
inline Force operator*(const Mat6& IA, const Motion& m) {
    const Vec6 f = IA * m.stacked();
    return {f.head<3>(), f.tail<3>()};
}

// Xᵀ IA X for an articulated inertia IA = [[A, B], [Bᵀ, C]] given in the child frame: rotated block by block
// into parent axes, then moved to the parent origin, with P = [p]×:
//   C' = R C Rᵀ,  B' = R B Rᵀ + P C',  A' = R A Rᵀ + P (R B Rᵀ)ᵀ − B' P.
inline Mat6 articulated_to_parent(const JointTransform& X, const Mat6& IA) {
    const Mat3& R = X.rotation;
    const Mat3 P = skew(X.translation);
    const Mat3 A = R * IA.topLeftCorner<3, 3>() * R.transpose();
    const Mat3 B = R * IA.topRightCorner<3, 3>() * R.transpose();
    const Mat3 C = R * IA.bottomRightCorner<3, 3>() * R.transpose();
    const Mat3 B_moved = B + P * C;
    Mat6 out;
    out.topLeftCorner<3, 3>() = A + P * B.transpose() - B_moved * P;
    out.topRightCorner<3, 3>() = B_moved;
    out.bottomLeftCorner<3, 3>() = B_moved.transpose();
    out.bottomRightCorner<3, 3>() = C;
    return out;
}

}  // namespace morvek
