#include "robot/spatial/sin_cos.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

namespace morvek {
namespace {

// Distance in units in the last place between two doubles of the same sign.
std::int64_t ulps_apart(double a, double b) {
    if (a == b) return 0;
    if (std::signbit(a) != std::signbit(b)) return std::abs(a - b) < 1e-300 ? 0 : INT64_MAX;
    std::int64_t ia = 0, ib = 0;
    std::memcpy(&ia, &a, sizeof a);
    std::memcpy(&ib, &b, sizeof b);
    return std::llabs(ia - ib);
}

// Within two ulps of the library functions, from tiny angles through joint angles to many turns, and
// both signs; the reduction by π/2 lands exactly on the quadrant boundaries.
TEST(SinCos, AgreesWithTheLibraryFunctions) {
    std::mt19937_64 engine(7);
    struct Range {
        double scale;
        int count;
    };
    for (const Range range : {Range{1e-8, 20000}, Range{1.0, 200000}, Range{4.0, 200000}, Range{100.0, 100000},
                              Range{9e4, 100000}}) {
        std::uniform_real_distribution<double> angle(-range.scale, range.scale);
        std::int64_t worst = 0;
        for (int i = 0; i < range.count; ++i) {
            const double x = angle(engine);
            const SinCos sc = sin_cos(x);
            worst = std::max({worst, ulps_apart(sc.sin, std::sin(x)), ulps_apart(sc.cos, std::cos(x))});
        }
        EXPECT_LE(worst, 2) << "angles up to " << range.scale;
    }
    for (const double x : {0.0, -0.0, M_PI_2, -M_PI_2, M_PI, 3 * M_PI_2, 1e5, -3e7, 1e300}) {
        const SinCos sc = sin_cos(x);
        EXPECT_LE(std::abs(sc.sin - std::sin(x)), 1e-16) << x;
        EXPECT_LE(std::abs(sc.cos - std::cos(x)), 1e-16) << x;
    }
    EXPECT_TRUE(std::signbit(sin_cos(-0.0).sin));
}

}  // namespace
}  // namespace morvek
