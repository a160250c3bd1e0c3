// Spatial inertias: of a rigid body, and the articulated inertias of forward dynamics.
//
// A SpatialInertia is held as mass, centre of mass and rotational inertia about the centre of mass, which keeps
// inertias of masses near a joint axis free of the cancellation of parallel-axis sums. An articulated inertia
// is a symmetric 6 × 6 matrix held as its three distinct 3 × 3 blocks and moved to a parent frame block by
// block.
#pragma once

#include "robot/spatial/motion.hpp"
#include "robot/spatial/transform.hpp"
#include "robot/spatial/vectors.hpp"

namespace morvek {

struct SpatialInertia {
    double mass = 0.0;
    Vec3 com = Vec3::Zero();      // centre of mass c
    Mat3 inertia = Mat3::Zero();  // rotational inertia about the centre of mass

    // I v: the momentum of the body moving with v.
    Force operator*(const Motion& v) const {
        const Vec3 linear = mass * (v.linear + cross(v.angular, com));
        return {inertia * v.angular + cross(com, linear), linear};
    }

    // The rigid union of two bodies given in the same frame.
    SpatialInertia& operator+=(const SpatialInertia& other);

    // [[I_c + m [c]×[c]×ᵀ, m [c]×], [m [c]×ᵀ, m E]].
    Mat6 matrix() const;
};

inline SpatialInertia Transform::apply(const SpatialInertia& I) const {
    return {I.mass, rotation * I.com + translation, rotation * I.inertia * rotation.transpose()};
}

// target += m (|d|² E − d dᵀ) = −m [d]×[d]×, the parallel-axis term of a point mass m at d.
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
    // A massless side adds its rotational inertia only: the other's centre of mass stays where it is, and two
    // massless sides never divide by their zero total.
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

// A symmetric 3 × 3 matrix held by its six distinct entries.
struct Symmetric3 {
    double xx = 0.0, yy = 0.0, zz = 0.0, xy = 0.0, xz = 0.0, yz = 0.0;

    static Symmetric3 from(const Mat3& m) { return {m(0, 0), m(1, 1), m(2, 2), m(0, 1), m(0, 2), m(1, 2)}; }
    Mat3 full() const {
        Mat3 m;
        m << xx, xy, xz, xy, yy, yz, xz, yz, zz;
        return m;
    }
    // Entry (r, c), r and c known at compile time.
    template <int r, int c>
    double& at() {
        if constexpr (r > c) {
            return at<c, r>();
        } else if constexpr (r == c) {
            return r == 0 ? xx : r == 1 ? yy : zz;
        } else {
            return r == 0 ? (c == 1 ? xy : xz) : yz;
        }
    }
    Vec3 col(int k) const {
        if (k == 0) return {xx, xy, xz};
        if (k == 1) return {xy, yy, yz};
        return {xz, yz, zz};
    }
    Vec3 operator*(const Vec3& v) const {
        return {xx * v.x() + xy * v.y() + xz * v.z(), xy * v.x() + yy * v.y() + yz * v.z(),
                xz * v.x() + yz * v.y() + zz * v.z()};
    }
    Symmetric3& operator+=(const Symmetric3& o) {
        xx += o.xx, yy += o.yy, zz += o.zz, xy += o.xy, xz += o.xz, yz += o.yz;
        return *this;
    }
    // this −= a wᵀ for a vector a and a scaled copy w of it.
    void subtract_outer(const Vec3& a, const Vec3& w) {
        xx -= a.x() * w.x(), yy -= a.y() * w.y(), zz -= a.z() * w.z();
        xy -= a.x() * w.y(), xz -= a.x() * w.z(), yz -= a.y() * w.z();
    }
};

// An articulated inertia [[A, B], [Bᵀ, C]], symmetric, with A and C symmetric: 21 numbers instead of 36.
struct ArticulatedInertia {
    Symmetric3 A;           // angular rows, angular columns
    Mat3 B = Mat3::Zero();  // angular rows, linear columns
    Symmetric3 C;           // linear rows, linear columns

    // A rigid body's inertia about its frame origin (SpatialInertia::matrix()).
    static ArticulatedInertia of(const SpatialInertia& I) {
        const Mat6 m = I.matrix();
        return {Symmetric3::from(m.topLeftCorner<3, 3>()), m.topRightCorner<3, 3>(),
                Symmetric3::from(m.bottomRightCorner<3, 3>())};
    }
    Mat6 full() const {
        Mat6 m;
        m << A.full(), B, B.transpose(), C.full();
        return m;
    }

    // IA m.
    Force operator*(const Motion& m) const {
        return {A * m.angular + B * m.linear, B.transpose() * m.angular + C * m.linear};
    }
    // IA − U Wᵀ for a force U and a scaled copy W of it (W = U / D).
    void subtract_outer(const Force& U, const Force& W) {
        A.subtract_outer(U.angular, W.angular);
        B.noalias() -= U.angular * W.linear.transpose();
        C.subtract_outer(U.linear, W.linear);
    }
};

// S = R S Rᵀ.
inline void rotate(Symmetric3& S, const Mat3& R) {
    const Mat3 RS = R * S.full();
    S = {RS.row(0).dot(R.row(0)), RS.row(1).dot(R.row(1)), RS.row(2).dot(R.row(2)),
         RS.row(0).dot(R.row(1)), RS.row(0).dot(R.row(2)), RS.row(1).dot(R.row(2))};
}
// IA with its axes turned by the rotation R (child axes into parent axes): R A Rᵀ, R B Rᵀ, R C Rᵀ.
inline void rotate(ArticulatedInertia& IA, const Mat3& R) {
    rotate(IA.A, R);
    IA.B = (R * IA.B * R.transpose()).eval();
    rotate(IA.C, R);
}

// S = R S Rᵀ for the rotation R about coordinate axis k that turns e_a into c e_a + s e_b (a = k + 1 and
// b = k + 2, mod 3), given cc = c², ss = s², cs = c s: only rows and columns a and b mix.
template <int k>
inline void rotate_about_axis(Symmetric3& S, double c, double s, double cc, double ss, double cs) {
    constexpr int a = (k + 1) % 3, b = (k + 2) % 3;
    const double aa = S.at<a, a>(), bb = S.at<b, b>(), ab = S.at<a, b>(), ka = S.at<k, a>(), kb = S.at<k, b>();
    S.at<k, a>() = c * ka - s * kb;
    S.at<k, b>() = s * ka + c * kb;
    S.at<a, a>() = (cc * aa + ss * bb) - 2.0 * cs * ab;
    S.at<b, b>() = (ss * aa + cc * bb) + 2.0 * cs * ab;
    S.at<a, b>() = cs * (aa - bb) + (cc - ss) * ab;
}
template <int k>
inline void rotate_about_axis(ArticulatedInertia& IA, double c, double s) {
    constexpr int a = (k + 1) % 3, b = (k + 2) % 3;
    const double cc = c * c, ss = s * s, cs = c * s;
    rotate_about_axis<k>(IA.A, c, s, cc, ss, cs);
    rotate_about_axis<k>(IA.C, c, s, cc, ss, cs);
    // B Rᵀ mixes columns a and b, then R (B Rᵀ) rows a and b.
    Mat3& B = IA.B;
    for (int r = 0; r < 3; ++r) {
        const double ra = B(r, a), rb = B(r, b);
        B(r, a) = c * ra - s * rb;
        B(r, b) = s * ra + c * rb;
    }
    for (int col = 0; col < 3; ++col) {
        const double ac = B(a, col), bc = B(b, col);
        B(a, col) = c * ac - s * bc;
        B(b, col) = s * ac + c * bc;
    }
}

// target += the articulated inertia IA (in parent axes, about the child origin) moved to the parent origin,
// the child origin being at p in the parent. With P = [p]×:
//   C' = C,  B' = B + P C,  A' = A + P Bᵀ − B' P.
inline void add_moved_to_parent(const ArticulatedInertia& IA, const Vec3& p, ArticulatedInertia& target) {
    const double x = p.x(), y = p.y(), z = p.z();
    const Symmetric3& C = IA.C;
    const Mat3& B = IA.B;
    // Column j of P C is p × (column j of C).
    Mat3 M;
    M(0, 0) = B(0, 0) + (y * C.xz - z * C.xy);
    M(1, 0) = B(1, 0) + (z * C.xx - x * C.xz);
    M(2, 0) = B(2, 0) + (x * C.xy - y * C.xx);
    M(0, 1) = B(0, 1) + (y * C.yz - z * C.yy);
    M(1, 1) = B(1, 1) + (z * C.xy - x * C.yz);
    M(2, 1) = B(2, 1) + (x * C.yy - y * C.xy);
    M(0, 2) = B(0, 2) + (y * C.zz - z * C.yz);
    M(1, 2) = B(1, 2) + (z * C.xz - x * C.zz);
    M(2, 2) = B(2, 2) + (x * C.yz - y * C.xz);
    // (P Bᵀ)(r, c) = (p × row c of B)_r and (B' P)(r, c) = (row r of B' × p)_c.
    const double pb00 = y * B(0, 2) - z * B(0, 1), pb11 = z * B(1, 0) - x * B(1, 2), pb22 = x * B(2, 1) - y * B(2, 0);
    const double pb01 = y * B(1, 2) - z * B(1, 1), pb02 = y * B(2, 2) - z * B(2, 1), pb12 = z * B(2, 0) - x * B(2, 2);
    const double mp00 = M(0, 1) * z - M(0, 2) * y, mp11 = M(1, 2) * x - M(1, 0) * z, mp22 = M(2, 0) * y - M(2, 1) * x;
    const double mp01 = M(0, 2) * x - M(0, 0) * z, mp02 = M(0, 0) * y - M(0, 1) * x, mp12 = M(1, 0) * y - M(1, 1) * x;
    target.A.xx += IA.A.xx + (pb00 - mp00);
    target.A.yy += IA.A.yy + (pb11 - mp11);
    target.A.zz += IA.A.zz + (pb22 - mp22);
    target.A.xy += IA.A.xy + (pb01 - mp01);
    target.A.xz += IA.A.xz + (pb02 - mp02);
    target.A.yz += IA.A.yz + (pb12 - mp12);
    target.B += M;
    target.C += C;
}

}  // namespace morvek
