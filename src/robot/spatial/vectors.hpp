// Fixed-size vectors and matrices, and the unit quaternion in which rotations cross into and out of the engine.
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

// [a]×, so that skew(a) * b == cross(a, b).
inline Mat3 skew(const Vec3& a) {
    Mat3 m;
    m << 0.0, -a.z(), a.y(), a.z(), 0.0, -a.x(), -a.y(), a.x(), 0.0;
    return m;
}

// Unit quaternion (x, y, z, w). No operation renormalises it: it is used exactly as computed.
struct Quat {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double w = 1.0;

    static Quat identity() { return {}; }
    Vec3 vec() const { return Vec3(x, y, z); }
    Quat conjugate() const { return {-x, -y, -z, w}; }

    // R(q) v = v + w s + u × s with u = (x, y, z) and s = 2 (u × v). Written out per component, the vector
    // form's operations in its order, so the bits are the vector form's; only faster, because no 3-vector is
    // stored in pieces and loaded back whole (a load that spans two stores waits for both to retire).
    Vec3 rotate(const Vec3& v) const {
        const double vx = v.x(), vy = v.y(), vz = v.z();
        const double sx = 2.0 * (y * vz - z * vy);
        const double sy = 2.0 * (z * vx - x * vz);
        const double sz = 2.0 * (x * vy - y * vx);
        return Vec3((vx + w * sx) + (y * sz - z * sy), (vy + w * sy) + (z * sx - x * sz),
                    (vz + w * sz) + (x * sy - y * sx));
    }
    // R(q)ᵀ v, the rotation by the conjugate.
    Vec3 inverse_rotate(const Vec3& v) const { return conjugate().rotate(v); }

    // R(q) in the four-square form.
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

}  // namespace morvek
