// Sine and cosine of one angle together, inline, for the joint transforms of every computation.
//
// The angle is reduced by multiples of π/2 (π/2 split in two parts, the first with trailing zero bits so that
// n · part is exact), then each function is a minimax polynomial on [−π/4, π/4]; the results are within an
// ulp or two of the correctly rounded values. Angles of magnitude 1e5 and above, and non-finite ones, go to
// the library functions.
//
// Nothing depends on its bits beyond that accuracy. It is here for speed: inlined into each joint's transform,
// it costs less than the library's call.
#pragma once

#include <cmath>

namespace morvek {

struct SinCos {
    double sin;
    double cos;
};

namespace sin_cos_detail {

// sin y for |y| <= π/4, z = y².
inline double sin_kernel(double y, double z) {
    constexpr double s1 = -1.66666666666666324348e-01, s2 = 8.33333333332248946124e-03,
                     s3 = -1.98412698298579493134e-04, s4 = 2.75573137070700676789e-06,
                     s5 = -2.50507602534068634195e-08, s6 = 1.58969099521155010221e-10;
    const double r = s2 + z * (s3 + z * (s4 + z * (s5 + z * s6)));
    return y + (z * y) * (s1 + z * r);
}

// cos y for |y| <= π/4, z = y²: 1 − z/2 summed so that the rounding of 1 − z/2 is carried along.
inline double cos_kernel(double z) {
    constexpr double c1 = 4.16666666666666019037e-02, c2 = -1.38888888888741095749e-03,
                     c3 = 2.48015872894767294178e-05, c4 = -2.75573143513906633035e-07,
                     c5 = 2.08757232129817482790e-09, c6 = -1.13596475577881948265e-11;
    const double r = z * (c1 + z * (c2 + z * (c3 + z * (c4 + z * (c5 + z * c6)))));
    const double half = 0.5 * z;
    const double w = 1.0 - half;
    return w + (((1.0 - w) - half) + z * r);
}

}  // namespace sin_cos_detail

[[gnu::always_inline]] inline SinCos sin_cos(double x) {
    const double magnitude = std::fabs(x);
    if (!(magnitude < 1e5)) return {std::sin(x), std::cos(x)};
    // Below 2⁻²⁷, x³/6 is under half an ulp of x: sin x rounds to x (zeros keep their sign), cos x to 1.
    if (magnitude < 0x1p-27) return {x, 1.0};
    constexpr double two_over_pi = 6.36619772367581382433e-01;
    constexpr double half_pi_high = 1.57079632673412561417e+00;  // 33 significant bits
    constexpr double half_pi_low = 6.07710050650619224932e-11;
    // Adding and taking away 1.5 · 2⁵² rounds to the nearest integer (ties to even) for |x| well below 2⁵¹.
    constexpr double round_shift = 0x1.8p52;
    const double n = (x * two_over_pi + round_shift) - round_shift;
    const double y = n == 0.0 ? x : (x - n * half_pi_high) - n * half_pi_low;
    const double z = y * y;
    const double s = sin_cos_detail::sin_kernel(y, z);
    const double c = sin_cos_detail::cos_kernel(z);
    switch (static_cast<long>(n) & 3) {
        case 0: return {s, c};
        case 1: return {c, -s};
        case 2: return {-s, -c};
        default: return {-c, s};
    }
}

}  // namespace morvek
