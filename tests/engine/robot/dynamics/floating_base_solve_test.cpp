/*
 * Tests solve_floating_base_inertia, which solves a 6×6 symmetric system A x = b and returns
 * either x or an error whose message names the kind of failure. The cases are diagonal systems of
 * very different scales, a general positive definite system, a zero right-hand side, and refusals
 * for non-finite, singular, indefinite, overflowing and ill-conditioned input. Each test builds
 * its own inputs from some_b and nearly_singular, so the tests share no state.
 */
#include "robot/dynamics/floating_base_solve.hpp"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace morvek {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A fixed right-hand side with mixed signs and magnitudes, rebuilt on each call so that expected
// values can be computed from it.
Vec6 some_b() {
    Vec6 b;
    b << 1.0, -2.0, 0.5, 3.0, -1.5, 2.5;
    return b;
}

// The identity except for the block [[1, 1 − d], [1 − d, 1]] on rows 1 and 2: rcond is about d / 2.
Mat6 nearly_singular(double d) {
    Mat6 a = Mat6::Identity();
    a(1, 2) = a(2, 1) = 1.0 - d;
    return a;
}

// The diagonal spans 1e-8 to 1e8, so one absolute pivot cut-off would reject some of these
// entries. Each x[i] must equal b[i] / diagonal[i] to about 1e-15; for example, 1.0 / 1e-8 = 1e8.
TEST(FloatingBaseSolve, DiagonalSystemsAreSolvedWhateverTheirScale) {
    Vec6 diagonal;
    diagonal << 1e-8, 1e8, 2.0, 0.5, 1e-8, 1e8;
    const auto x = solve_floating_base_inertia(diagonal.asDiagonal().toDenseMatrix(), some_b());
    ASSERT_TRUE(x.ok()) << x.error().message();
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(test::near((*x)[i], some_b()[i] / diagonal[i], 0.0, 1e-15)) << i;
}

TEST(FloatingBaseSolve, SolvesAGeneralSymmetricPositiveDefiniteSystem) {
    Mat6 m;
    m << 4, 1, 0.5, 0.2, -0.3, 0.1,  //
        1, 3, 0.2, 0.1, 0.4, -0.2,   //
        0.5, 0.2, 5, -0.6, 0.1, 0.3,  //
        0.2, 0.1, -0.6, 20, 1, 2,     //
        -0.3, 0.4, 0.1, 1, 20, -1,    //
        0.1, -0.2, 0.3, 2, -1, 20;
    const auto x = solve_floating_base_inertia(m, some_b());
    ASSERT_TRUE(x.ok());
    EXPECT_TRUE(test::all_near(Vec6(m * *x), some_b(), 1e-14));
}

TEST(FloatingBaseSolve, ZeroRightHandSideGivesZero) {
    // With d = 0.5 the rcond is about 0.25, so the system is well conditioned and EXPECT_EQ can
    // demand an exactly zero result.
    const auto x = solve_floating_base_inertia(nearly_singular(0.5), Vec6::Zero());
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(*x, Vec6::Zero());
}

TEST(FloatingBaseSolve, RefusesEachKindOfBadSystem) {
    Mat6 zero_diagonal = Mat6::Identity();
    zero_diagonal(4, 4) = 0.0;
    Mat6 indefinite = Mat6::Identity();
    indefinite(0, 3) = indefinite(3, 0) = 1.5;  // above sqrt(1 · 1)
    Mat6 nan_with_zero_diagonal = zero_diagonal;
    // The NaN sits in a matrix that also has a zero diagonal entry, so the expected "solve"
    // message shows that the finiteness check runs before the diagonal test.
    nan_with_zero_diagonal(5, 0) = kNaN;
    Mat6 overflows_when_scaled = Mat6::Identity();
    // Scaling by one over the square root of the diagonal turns the off-diagonal 1e300 into 1e300
    // / 1e-300 = 1e600, which is beyond double range.
    overflows_when_scaled(0, 0) = overflows_when_scaled(1, 1) = 1e-300;
    overflows_when_scaled(0, 1) = overflows_when_scaled(1, 0) = 1e300;
    Vec6 infinite_b = some_b();
    infinite_b[2] = kInf;

    const std::string solve = "numerical failure in floating-base inertia solve";
    const std::string singular = "forward dynamics found singular floating-base articulated inertia";
    const std::string ill = "forward dynamics found ill-conditioned scaled floating-base articulated inertia";
    struct Case {
        const char* what;
        Mat6 a;
        Vec6 b;
        std::string message;
    };
    // The last two cases have rcond about 5e-10 and 1.45e-8 and are refused as ill-conditioned,
    // while d = 3.1e-8 (about 1.55e-8) is accepted below. The threshold therefore lies between
    // these two values.
    const std::vector<Case> cases{
        {"non-finite A, before the diagonal test", nan_with_zero_diagonal, some_b(), solve},
        {"non-finite b", Mat6::Identity(), infinite_b, solve},
        {"zero diagonal", zero_diagonal, some_b(), singular},
        {"negative diagonal", -Mat6::Identity(), some_b(), singular},
        {"overflow after scaling", overflows_when_scaled, some_b(), solve},
        {"indefinite", indefinite, some_b(), singular},
        {"d = 1e-9", nearly_singular(1e-9), some_b(), ill},
        {"d = 2.9e-8", nearly_singular(2.9e-8), some_b(), ill},
    };
    for (const Case& c : cases) {
        const auto x = solve_floating_base_inertia(c.a, c.b);
        ASSERT_FALSE(x.ok()) << c.what;
        EXPECT_EQ(x.error().message(), c.message) << c.what;
    }
}

TEST(FloatingBaseSolve, AcceptsConditionJustAboveTheThreshold) {
    const Mat6 a = nearly_singular(3.1e-8);
    const auto x = solve_floating_base_inertia(a, some_b());
    ASSERT_TRUE(x.ok()) << x.error().message();
    // The residual is only held to 1e-7, because a system this close to the threshold amplifies
    // rounding in x.
    EXPECT_TRUE(test::all_near(Vec6(a * *x), some_b(), 1e-7));
}

}  // namespace
}  // namespace morvek
