/*
 * Checks pose_is_usable and normalise_pose on isometries built by the pose helper. A table of
 * cases pins down when a pose is refused: a non-finite translation component, a NaN quaternion
 * component, or a squared quaternion norm that is not above 1e-24 or that overflows. The other
 * tests check that normalising rescales only the rotation, to within two machine epsilons of
 * dividing each component by the norm.
 */
#include "robot/pose_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morvek {
namespace {

// Quaternion components come first, then the translation, which defaults to zero, so most cases
// vary only the rotation.
Isometry pose(double x, double y, double z, double w, Vec3 t = Vec3::Zero()) { return {{x, y, z, w}, t}; }

TEST(PoseCheck, RefusesNonFiniteTranslationsAndTinyOrOverflowingQuaternions) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Isometry pose;
        bool usable;
    };
    const Case cases[] = {
        {pose(0, 0, 0, 1), true},
        {pose(0, 0, 0, 0), false},
        {pose(1e-12, 0, 0, 0), false},  // squared norm exactly 1e-24: not above it
        {pose(2e-12, 0, 0, 0), true},
        {pose(1e200, 0, 0, 0), false},  // a direction, but the squared norm overflows
        {pose(nan, 0, 0, 1), false},
        {pose(0, 0, 0, 1, Vec3(inf, 0, 0)), false},
        {pose(0, 0, 0, 1, Vec3(0, nan, 0)), false},
        {pose(0, 0, 0, 1, Vec3(0, 0, -inf)), false},
        {pose(0, 0, 0, 1, Vec3(1e308, -1e308, 0)), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pose_is_usable(c.pose), c.usable)
            << c.pose.rotation.x << " " << c.pose.rotation.w << " " << c.pose.translation.transpose();
    }
}

TEST(PoseCheck, NormalisesTheQuaternionAndKeepsTheTranslation) {
    const Isometry scaled = normalise_pose(pose(0, 0, 0, 2, Vec3(1, 2, 3)));
    EXPECT_EQ(scaled.rotation.w, 1.0);
    EXPECT_EQ(scaled.translation, Vec3(1, 2, 3));
    // The smallest usable quaternion still normalises to exactly (1, 0, 0, 0), with no leftover
    // error from its tiny scale.
    const Isometry tiny = normalise_pose(pose(2e-12, 0, 0, 0));
    EXPECT_EQ(tiny.rotation.x, 1.0);
    EXPECT_EQ(tiny.rotation.w, 0.0);
}

TEST(PoseCheck, NormalisesToAUnitQuaternionOfTheSameDirection) {
    const double x = -0.812, y = -0.943, z = 0.672, w = -0.134;
    const double norm = std::sqrt(x * x + y * y + z * z + w * w);
    const Quat q = normalise_pose(pose(x, y, z, w, Vec3(1, 2, 3))).rotation;
    // Two epsilons around each exact quotient allow for rounding in the norm and in the division.
    const double ulp = std::numeric_limits<double>::epsilon();
    EXPECT_NEAR(q.x, x / norm, 2 * ulp);
    EXPECT_NEAR(q.y, y / norm, 2 * ulp);
    EXPECT_NEAR(q.z, z / norm, 2 * ulp);
    EXPECT_NEAR(q.w, w / norm, 2 * ulp);
    EXPECT_NEAR(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w), 1.0, 2 * ulp);
}

}  // namespace
}  // namespace morvek
