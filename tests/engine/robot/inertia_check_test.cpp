#include "robot/inertia_check.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>

#include "robot/model.hpp"
#include "test_support.hpp"

namespace morvek {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// The symmetric matrix of a URDF inertia element's six values.
Mat3 inertia(double ixx, double ixy, double ixz, double iyy, double iyz, double izz) {
    Mat3 m;
    m << ixx, ixy, ixz, ixy, iyy, iyz, ixz, iyz, izz;
    return m;
}

Mat3 all_equal(double value) { return inertia(value, value, value, value, value, value); }

struct Case {
    const char* what;
    Mat3 matrix;
    bool semidefinite;
};

TEST(InertiaCheck, DecidesExactlyWhereRoundingWouldNot) {
    const double below_max = std::nextafter(kMax, 0.0);
    const Case cases[] = {
        {"zero", Mat3::Zero(), true},
        // Rank one, exactly semi-definite; an iterative eigenvalue solver finds a negative eigenvalue of
        // about -2.5e-22 for the 1e-6 placeholder.
        {"all 1e-6", all_equal(1e-6), true},
        {"all 0.001", all_equal(0.001), true},
        {"all 0.1", all_equal(0.1), true},
        {"all 1", all_equal(1.0), true},
        {"all 3.7e200", all_equal(3.7e200), true},
        {"all largest", all_equal(kMax), true},
        {"all 1e-200", all_equal(1e-200), true},
        {"all smallest subnormal", all_equal(kTiny), true},
        {"all -1e-6", all_equal(-1e-6), false},
        {"ixx = -1e-30", inertia(-1e-30, 0, 0, 0, 0, 0), false},
        {"izz = -1e-300 only", inertia(0, 0, 0, 0, 0, -1e-300), false},
        {"zero row beside an indefinite block", inertia(0, 0, 0, 1, 2, 1), false},
        {"diagonal", inertia(1, 0, 0, 2, 0, 3), true},
        {"diagonal, one negative", inertia(1, 0, 0, -2, 0, 3), false},
        {"off-diagonal too large", inertia(1, 2, 0, 1, 0, 1), false},
        // Rank one plus a disturbance: (1, -1, 0) is an eigenvector with eigenvalue -(ixy - 1e-6) = -3.5e-8.
        {"eigenvalue -3.5e-8", inertia(1e-6, 1.035e-6, 1e-6, 1e-6, 1e-6, 1e-6), false},
        // Rank one plus 3.5e-8 on the diagonal: eigenvalues 3.5e-8 (twice) and 3.035e-6.
        {"eigenvalues +3.5e-8", inertia(1.035e-6, 1e-6, 1e-6, 1.035e-6, 1e-6, 1.035e-6), true},
        // Every 2 × 2 minor zero and the determinant -(1e-200)²: a negative eigenvalue below double's range.
        {"determinant -1e-400", inertia(1, 1, 1e-200, 1, 0, 1), false},
        {"equal rows with entries of 1e-200", inertia(1, 1, 1e-200, 1, 1e-200, 1), true},
        // Products far beyond double's range: a naive evaluation gives infinities or their difference (NaN).
        {"largest, rank two", inertia(kMax, kMax, 0, kMax, 0, kMax), true},
        {"off-diagonal largest, diagonal just below", inertia(below_max, kMax, 0, below_max, 0, kMax), false},
        {"largest, definite", inertia(kMax, kMax / 2, kMax / 2, kMax, kMax / 2, kMax), true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_positive_semidefinite(c.matrix), c.semidefinite) << c.what;
}

// Away from the boundary, the exact decision agrees with the eigenvalues of a double-precision solver.
TEST(InertiaCheck, AgreesWithEigenvaluesAwayFromZero) {
    std::mt19937_64 random(16);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int trial = 0; trial < 2000; ++trial) {
        Vec3 eigenvalues;
        for (int k = 0; k < 3; ++k) {
            const double value = unit(random);
            eigenvalues[k] = value + std::copysign(0.05, value);  // at least 0.05 away from zero
        }
        const Mat3 rotation = Eigen::Quaterniond::UnitRandom().toRotationMatrix();
        const double scale = std::ldexp(1.0, static_cast<int>(unit(random) * 600));
        Mat3 matrix = scale * (rotation * eigenvalues.asDiagonal() * rotation.transpose());
        matrix = (0.5 * (matrix + matrix.transpose())).eval();
        EXPECT_EQ(is_positive_semidefinite(matrix), eigenvalues.minCoeff() > 0.0) << matrix;
    }
}

TEST(InertiaCheck, PlaceholderInertiasLoad) {
    const auto result =
        load_urdf_model(std::filesystem::path(MORVEK_TEST_DATA_DIR) / "urdf" / "placeholder_inertia.urdf");
    ASSERT_TRUE(result.ok()) << result.error().message();
    const RobotModel& model = *result.value();
    ASSERT_EQ(model.link_count(), 5u);
    EXPECT_EQ(model.links[0].inertia_com, Mat3::Constant(1e-6));
    EXPECT_EQ(model.links[2].inertia_com, Mat3::Constant(0.001));
    EXPECT_EQ(model.links[4].inertia_com, Mat3::Constant(1e-6));
}

// Beside them, an inertia with a true eigenvalue of -3.5e-8 is still refused, with the same message.
TEST(InertiaCheck, IndefiniteInertiaIsRefusedWhenLoading) {
    const auto result = test::try_load_text(
        "<robot name='r'><link name='base'><inertial><mass value='1'/>"
        "<inertia ixx='1e-6' ixy='1.035e-6' ixz='1e-6' iyy='1e-6' iyz='1e-6' izz='1e-6'/></inertial></link></robot>");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidModel);
    EXPECT_EQ(result.error().message(), "invalid robot model: link base inertia must be positive semi-definite");
}

}  // namespace
}  // namespace morvek
