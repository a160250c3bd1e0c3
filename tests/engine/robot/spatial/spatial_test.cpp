// The spatial verbs against the dense 6 × 6 matrices they stand for. With a_T_b = (R, p) and P = [p]×, a motion
// changes frame by X = [[R, 0], [P R, R]] and a force by X* = [[R, P R], [0, R]] = X⁻ᵀ; an inertia by X* I X⁻¹.
// The cross products are [[ω×, 0], [v×, ω×]] for motions and its negated transpose for forces.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <random>

#include "robot/spatial.hpp"
#include "test_support.hpp"

namespace morvek {
namespace {

// Random inputs from a fixed-seed engine, and dense 6 × 6 counterparts of the spatial verbs, so
// each test can compare a verb with its matrix product.
class SpatialVerbs : public ::testing::Test {
protected:
    double uniform(double scale = 1.0) { return std::uniform_real_distribution<double>(-scale, scale)(engine_); }
    Vec3 vec3(double scale = 1.0) { return Vec3(uniform(scale), uniform(scale), uniform(scale)); }
    // Normalising four uniform draws gives a unit quaternion, as the quaternion tests need.
    Quat rotation() {
        Eigen::Vector4d v(uniform(), uniform(), uniform(), uniform());
        v.normalize();
        return {v[0], v[1], v[2], v[3]};
    }
    // Translations reach 2 per axis, so the P R blocks are not negligible next to R.
    Transform transform() { return {rotation().matrix(), vec3(2.0)}; }
    Motion motion() { return {vec3(), vec3()}; }
    Force force() { return {vec3(), vec3()}; }
    SpatialInertia inertia() {
        const Mat3 a = Mat3::Random();
        return {std::abs(uniform(5.0)) + 0.1, vec3(0.5), a * a.transpose() + 0.01 * Mat3::Identity()};
    }
    // [[R, 0], [P R, R]] for motions, [[R, P R], [0, R]] for forces.
    static Mat6 matrix_of(const Transform& X, bool for_forces) {
        Mat6 m = Mat6::Zero();
        m.topLeftCorner<3, 3>() = X.rotation;
        m.bottomRightCorner<3, 3>() = X.rotation;
        (for_forces ? m.topRightCorner<3, 3>() : m.bottomLeftCorner<3, 3>()) = skew(X.translation) * X.rotation;
        return m;
    }
    static Mat6 motion_matrix(const Transform& X) { return matrix_of(X, false); }
    static Mat6 force_matrix(const Transform& X) { return matrix_of(X, true); }
    static Mat6 motion_cross_matrix(const Motion& v) {
        Mat6 m = Mat6::Zero();
        m.topLeftCorner<3, 3>() = skew(v.angular);
        m.bottomRightCorner<3, 3>() = skew(v.angular);
        m.bottomLeftCorner<3, 3>() = skew(v.linear);
        return m;
    }
    static ::testing::AssertionResult same(const Vec6& actual, const Vec6& expected) {
        return test::all_near(actual, expected, 1e-13, 1e-13);
    }
    // Matrices are compared entry by entry after reshaped() flattens them; the first tolerance is
    // looser than for vectors.
    static ::testing::AssertionResult same(const Mat6& actual, const Mat6& expected) {
        return test::all_near(actual.reshaped(), expected.reshaped(), 1e-12, 1e-13);
    }

    static constexpr int kTrials = 20;

private:
    // A fixed seed makes every trial repeat exactly, so a failure can be reproduced.
    std::mt19937 engine_{2024};
};

TEST_F(SpatialVerbs, MotionsAndForcesChangeFrameByTheirMatrices) {
    for (int trial = 0; trial < kTrials; ++trial) {
        const Transform X = transform();
        const Motion m = motion();
        const Force f = force();
        EXPECT_TRUE(same(X.apply(m).stacked(), motion_matrix(X) * m.stacked()));
        // apply_inverse is checked against the numeric inverse of the dense matrix, not against an
        // assumed closed form.
        EXPECT_TRUE(same(X.apply_inverse(m).stacked(), motion_matrix(X).inverse() * m.stacked()));
        EXPECT_TRUE(same(X.apply(f).stacked(), force_matrix(X) * f.stacked()));
        // This checks X* = X⁻ᵀ, the identity the frame-independence of power below depends on.
        EXPECT_TRUE(same(force_matrix(X), motion_matrix(X).inverse().transpose()));
        // Power does not depend on the frame it is computed in.
        EXPECT_TRUE(test::near(dot(X.apply(m), X.apply(f)), m.stacked().dot(f.stacked()), 1e-13, 1e-13));
        EXPECT_TRUE(test::near(dot(m, f), m.stacked().dot(f.stacked()), 1e-15, 1e-15));

        const Transform Y = transform();
        // Composing transforms must agree with multiplying their motion matrices, and with
        // applying them to a point one after another.
        EXPECT_TRUE(same(motion_matrix(X * Y), motion_matrix(X) * motion_matrix(Y)));
        const Vec3 point = vec3();
        EXPECT_TRUE(test::all_near((X * Y).apply(point), X.apply(Y.apply(point)), 1e-14, 1e-14));
    }
}

TEST_F(SpatialVerbs, CrossProductsAreTheirMatrices) {
    for (int trial = 0; trial < kTrials; ++trial) {
        const Motion v = motion();
        const Motion m = motion();
        const Force f = force();
        EXPECT_TRUE(same(cross(v, m).stacked(), motion_cross_matrix(v) * m.stacked()));
        EXPECT_TRUE(same(cross(v, f).stacked(), -motion_cross_matrix(v).transpose() * f.stacked()));
    }
}

TEST_F(SpatialVerbs, InertiasMoveAndMergeAsTheirMatrices) {
    for (int trial = 0; trial < kTrials; ++trial) {
        const SpatialInertia I = inertia();
        const Mat6 dense = I.matrix();
        EXPECT_TRUE(same(dense, dense.transpose()));
        const Motion v = motion();
        EXPECT_TRUE(same((I * v).stacked(), dense * v.stacked()));

        const Transform X = transform();
        EXPECT_TRUE(same(X.apply(I).matrix(), force_matrix(X) * dense * motion_matrix(X).inverse()));

        SpatialInertia sum = I;
        const SpatialInertia other = inertia();
        sum += other;
        EXPECT_TRUE(same(sum.matrix(), dense + other.matrix()));
        SpatialInertia with_massless = I;
        // The added inertia has zero mass but a random third-argument vector, while the expected
        // value uses zero there. So at zero mass that vector must have no effect.
        with_massless += SpatialInertia{0.0, vec3(), other.inertia};
        EXPECT_TRUE(same(with_massless.matrix(), dense + SpatialInertia{0.0, Vec3::Zero(), other.inertia}.matrix()));
    }
}

TEST_F(SpatialVerbs, ArticulatedInertiasTurnAndMoveAsTheirMatrices) {
    for (int trial = 0; trial < kTrials; ++trial) {
        const SpatialInertia body = inertia();
        // of() must reproduce the rigid body's dense matrix exactly, as the starting point for
        // articulated updates.
        const ArticulatedInertia IA = ArticulatedInertia::of(body);
        EXPECT_TRUE(same(IA.full(), body.matrix()));
        const Motion m = motion();
        EXPECT_TRUE(same((IA * m).stacked(), IA.full() * m.stacked()));

        // IA − U Wᵀ with W = U / D.
        const Force U = IA * motion();
        const double D = 2.5;
        ArticulatedInertia projected = IA;
        // The second argument is W = U / D, so the update is IA − U Uᵀ / D, a symmetric rank-one
        // subtraction.
        projected.subtract_outer(U, Force{U.angular / D, U.linear / D});
        EXPECT_TRUE(same(projected.full(), IA.full() - U.stacked() * U.stacked().transpose() / D));

        // Turned into the parent's axes, then moved from the child origin at p to the parent origin.
        const Transform X = transform();
        ArticulatedInertia turned = IA;
        rotate(turned, X.rotation);
        const Transform R_only{X.rotation, Vec3::Zero()};
        // With zero translation, the force matrix is block-diagonal in R, so rotate must conjugate
        // IA by it on both sides.
        EXPECT_TRUE(same(turned.full(), force_matrix(R_only) * IA.full() * force_matrix(R_only).transpose()));
        ArticulatedInertia target = ArticulatedInertia::of(inertia());
        const Mat6 before = target.full();
        // turned is already in the parent's axes, so add_moved_to_parent takes only the
        // translation. Its sum into target must equal conjugation by the full X*.
        add_moved_to_parent(turned, X.translation, target);
        EXPECT_TRUE(same(target.full(), before + force_matrix(X) * IA.full() * force_matrix(X).transpose()));

        // About a coordinate axis, the turn that mixes two rows and columns is the full turn.
        for (int k = 0; k < 3; ++k) {
            const double angle = uniform(3.0);
            const double c = std::cos(angle), s = std::sin(angle);
            Mat3 R = Mat3::Identity();
            // The two other axes in cyclic order: k = 0 gives a = 1 and b = 2, and k = 2 gives a =
            // 0 and b = 1.
            const int a = (k + 1) % 3, b = (k + 2) % 3;
            R(a, a) = c, R(b, a) = s, R(a, b) = -s, R(b, b) = c;
            ArticulatedInertia fast = IA, full = IA;
            // The axis is a template argument and must be a compile-time constant, hence one call
            // per value of k.
            if (k == 0) rotate_about_axis<0>(fast, c, s);
            if (k == 1) rotate_about_axis<1>(fast, c, s);
            if (k == 2) rotate_about_axis<2>(fast, c, s);
            rotate(full, R);
            EXPECT_TRUE(same(fast.full(), full.full())) << "axis " << k;
        }
    }
}

TEST_F(SpatialVerbs, QuaternionsAndMatricesAgree) {
    for (int trial = 0; trial < kTrials; ++trial) {
        const Quat a = rotation(), b = rotation();
        const Vec3 v = vec3();
        EXPECT_TRUE(test::all_near(a.rotate(v), a.matrix() * v, 1e-15, 1e-15));
        EXPECT_TRUE(test::all_near(a.inverse_rotate(v), a.matrix().transpose() * v, 1e-15, 1e-15));
        EXPECT_TRUE(test::all_near((a * b).matrix().reshaped(), (a.matrix() * b.matrix()).reshaped(), 1e-15, 1e-15));

        const Isometry pose{a, vec3()}, other{b, vec3()};
        const Transform X = Transform::of(pose);
        EXPECT_TRUE(test::all_near(X.apply(v), pose.apply(v), 1e-15, 1e-15));
        EXPECT_TRUE(test::all_near((pose * other).apply(v), (X * Transform::of(other)).apply(v), 1e-14, 1e-14));
        // A pose composed with its inverse must leave a point unchanged.
        EXPECT_TRUE(test::all_near((pose.inverse() * pose).apply(v), v, 1e-15, 1e-15));
    }
}

}  // namespace
}  // namespace morvek
