// Small fixed-size value types shared by every algorithm.
//
// Frames: `a_T_b` maps coordinates in frame b into frame a, so `a_T_b * b_T_c == a_T_c` and
// `a_T_b.apply(p_b)` is `p_a`. Spatial vectors put the angular part first, then the linear part.
// No operation here renormalises a quaternion: quaternions are used exactly as computed.
#pragma once

#include <Eigen/Core>

namespace morvek {

using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;
using Vec6 = Eigen::Matrix<double, 6, 1>;
using Mat6 = Eigen::Matrix<double, 6, 6>;

inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return Vec3(a.y() * b.z() - a.z() * b.y(), a.z() * b.x() - a.x() * b.z(), a.x() * b.y() - a.y() * b.x());
}

// Unit quaternion (x, y, z, w).
struct Quat {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double w = 1.0;

    static Quat identity() { return {}; }
    Vec3 vec() const { return Vec3(x, y, z); }
    Quat conjugate() const { return {-x, -y, -z, w}; }

    // R(q) v = v + w s + u × s with u = (x, y, z) and s = 2 (u × v).
    // Written out per component, in the order of the vector form, so that no partial vector is stored and
    // read back whole.
    Vec3 rotate(const Vec3& v) const {
        const double vx = v.x(), vy = v.y(), vz = v.z();
        const double sx = 2.0 * (y * vz - z * vy);
        const double sy = 2.0 * (z * vx - x * vz);
        const double sz = 2.0 * (x * vy - y * vx);
        return Vec3((vx + w * sx) + (y * sz - z * sy), (vy + w * sy) + (z * sx - x * sz),
                    (vz + w * sz) + (x * sy - y * sx));
    }
    // R(q)^T v, the rotation by the conjugate.
    Vec3 inverse_rotate(const Vec3& v) const { return conjugate().rotate(v); }

    // The matrix of rotate(): E + 2w [u]× + 2 [u]×[u]×; its transpose is the matrix of inverse_rotate().
    Mat3 rotation_matrix() const {
        Mat3 r;
        r.col(0) = rotate(Vec3::UnitX());
        r.col(1) = rotate(Vec3::UnitY());
        r.col(2) = rotate(Vec3::UnitZ());
        return r;
    }

    // Rotation matrix in the four-square form.
    Mat3 matrix() const {
        Mat3 r;
        r(0, 0) = w * w + x * x - y * y - z * z;
        r(1, 1) = w * w - x * x + y * y - z * z;
        r(2, 2) = w * w - x * x - y * y + z * z;
        r(0, 1) = 2.0 * (x * y - z * w);
        r(1, 0) = 2.0 * (x * y + z * w);
        r(0, 2) = 2.0 * (x * z + y * w);
        r(2, 0) = 2.0 * (x * z - y * w);
        r(1, 2) = 2.0 * (y * z - x * w);
        r(2, 1) = 2.0 * (y * z + x * w);
        return r;
    }
};

// Hamilton product a ⊗ b.
inline Quat operator*(const Quat& a, const Quat& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
            a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// Rigid transform: a rotation then a translation, 7 numbers (quaternion x, y, z, w, translation x, y, z).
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

// A · B: apply B first, then A.
inline Isometry operator*(const Isometry& a, const Isometry& b) {
    const Vec3 moved = a.rotation.rotate(b.translation);
    return {a.rotation * b.rotation, Vec3(a.translation.x() + moved.x(), a.translation.y() + moved.y(),
                                          a.translation.z() + moved.z())};
}

// Six numbers, angular first: twists, accelerations, wrenches, Jacobian columns.
struct SpatialVector {
    Vec3 angular = Vec3::Zero();
    Vec3 linear = Vec3::Zero();

    static SpatialVector zero() { return {}; }
    Vec6 stacked() const {
        Vec6 v;
        v << angular, linear;
        return v;
    }
    static SpatialVector from_stacked(const Vec6& v) { return {v.head<3>(), v.tail<3>()}; }
};

inline SpatialVector operator+(const SpatialVector& a, const SpatialVector& b) {
    return {a.angular + b.angular, a.linear + b.linear};
}
inline SpatialVector operator-(const SpatialVector& a, const SpatialVector& b) {
    return {a.angular - b.angular, a.linear - b.linear};
}

// Gravity is 9.80665 along world −Z; the dynamics passes apply it as this upward base acceleration.
inline constexpr double kGravity = 9.80665;

}  // namespace morvek
