// A symmetric matrix is positive semi-definite exactly when all of its principal minors are non-negative:
// for a 3 × 3 matrix the three diagonal entries, the three 2 × 2 minors and the determinant. Each minor is a
// signed sum of products of two or three doubles, evaluated here without any rounding, so its sign is the
// true one.
//
// The sums are carried in a binary floating-point type of at least 113 significant bits and an exponent
// range far beyond double's: a product of two doubles (106 bits) is exact in it, a product of three is
// split into two exact parts (Veltkamp's splitting of the first product), and the terms of a minor are added
// into a floating-point expansion (error-free two-sums), whose largest non-zero component carries the sign
// of the exact sum. Products of doubles up to 1.8e308 cubed or down to 4.9e-324 cubed stay inside the
// wide type's range, so nothing overflows or underflows.
#include "robot/inertia_check.hpp"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>

#include "robot/checks.hpp"

namespace morvek {
namespace {

#if defined(__SIZEOF_FLOAT128__)
using Wide = __float128;
#elif LDBL_MANT_DIG >= 113
using Wide = long double;
#else
#error "the exact inertia check needs a floating-point type of at least 113 significant bits"
#endif

// A sum of up to Capacity wide values, kept exactly as non-overlapping components of increasing magnitude.
template <std::size_t Capacity>
class ExactSum {
public:
    void add(Wide value) {
        // Knuth's two-sum: value + components_[i] == high + low exactly, with round-to-nearest arithmetic.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            const Wide high = value + components_[i];
            const Wide virtual_b = high - value;
            const Wide low = (value - (high - virtual_b)) + (components_[i] - virtual_b);
            if (low != 0) components_[kept++] = low;
            value = high;
        }
        if (value != 0) components_[kept++] = value;
        count_ = kept;
    }

    // Adds the exact product x · y · z of three doubles.
    void add_product(double x, double y, double z) {
        const Wide xy = static_cast<Wide>(x) * static_cast<Wide>(y);  // 106 bits: exact
        // Veltkamp's splitting of xy into a high part of at most 56 bits and a low part of at most 57 bits;
        // each times z (53 bits) is exact again.
        const Wide splitter = static_cast<Wide>(std::ldexp(1.0, 57)) + 1;
        const Wide scaled = splitter * xy;
        const Wide high = scaled - (scaled - xy);
        const Wide low = xy - high;
        add(high * static_cast<Wide>(z));
        add(low * static_cast<Wide>(z));
    }

    // Adds the exact product x · y of two doubles.
    void add_product(double x, double y) { add(static_cast<Wide>(x) * static_cast<Wide>(y)); }

    bool negative() const { return count_ > 0 && components_[count_ - 1] < 0; }

private:
    std::array<Wide, Capacity> components_{};
    std::size_t count_ = 0;
};

// x · y − z², exactly, is below zero.
bool minor2_negative(double x, double y, double z) {
    ExactSum<2> sum;
    sum.add_product(x, y);
    sum.add_product(-z, z);
    return sum.negative();
}

}  // namespace

bool is_positive_semidefinite(const Mat3& inertia) {
    const double a = inertia(0, 0), b = inertia(1, 1), c = inertia(2, 2);
    const double d = inertia(0, 1), e = inertia(0, 2), f = inertia(1, 2);
    if (!all_finite(std::array{a, b, c, d, e, f})) return false;
    if (a < 0.0 || b < 0.0 || c < 0.0) return false;
    if (minor2_negative(a, b, d) || minor2_negative(a, c, e) || minor2_negative(b, c, f)) return false;
    // det = abc + 2def − af² − be² − cd²; each triple product enters as two exact parts, and def twice rather
    // than doubled in double, where 2d can overflow.
    ExactSum<12> det;
    det.add_product(a, b, c);
    det.add_product(d, e, f);
    det.add_product(d, e, f);
    det.add_product(-a, f, f);
    det.add_product(-b, e, e);
    det.add_product(-c, d, d);
    return !det.negative();
}

}  // namespace morvek
