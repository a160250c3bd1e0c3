#include "robot/dynamics/floating_base_solve.hpp"

#include <cmath>

namespace morvek {
namespace {

constexpr double kMinReciprocalCondition = 0x1p-26;  // sqrt of the double-precision machine epsilon
constexpr double kResidualFactor = 0x1p-45;           // 128 times the machine epsilon

EngineError solve_failure() { return errors::NumericalFailure{"floating-base inertia solve"}; }

bool is_finite(double v) { return std::isfinite(v); }

bool all_finite(const Vec6& v) {
    for (int i = 0; i < 6; ++i)
        if (!is_finite(v[i])) return false;
    return true;
}

bool all_finite(const Mat6& m) {
    for (int c = 0; c < 6; ++c)
        for (int r = 0; r < 6; ++r)
            if (!is_finite(m(r, c))) return false;
    return true;
}

// Whether any entry of `first`, then of `second`, is not finite.
bool find_non_finite(const Vec6& first, const Vec6& second) { return !all_finite(first) || !all_finite(second); }

double max_abs(const Vec6& v) {
    double largest = 0.0;
    for (int i = 0; i < 6; ++i) largest = std::fmax(largest, std::fabs(v[i]));
    return largest;
}

// Largest column sum of absolute values.
double one_norm(const Mat6& m) {
    double largest = 0.0;
    for (int c = 0; c < 6; ++c) {
        double sum = 0.0;
        for (int r = 0; r < 6; ++r) sum += std::fabs(m(r, c));
        largest = std::fmax(largest, sum);
    }
    return largest;
}

// Lower-triangular L with A = L Lᵀ, reading only the lower triangle of A; false when a pivot is not > 0.
bool cholesky(const Mat6& a, Mat6& l) {
    l.setZero();
    for (int c = 0; c < 6; ++c) {
        double pivot = a(c, c);
        for (int k = 0; k < c; ++k) pivot -= l(c, k) * l(c, k);
        if (!(pivot > 0.0)) return false;
        const double diagonal = std::sqrt(pivot);
        l(c, c) = diagonal;
        for (int r = c + 1; r < 6; ++r) {
            double value = a(r, c);
            for (int k = 0; k < c; ++k) value -= l(r, k) * l(c, k);
            l(r, c) = value / diagonal;
        }
    }
    return true;
}

// x with L Lᵀ x = rhs: forward, then backward substitution.
Vec6 cholesky_solve(const Mat6& l, const Vec6& rhs) {
    Vec6 z;
    for (int i = 0; i < 6; ++i) {
        double value = rhs[i];
        for (int k = 0; k < i; ++k) value -= l(i, k) * z[k];
        z[i] = value / l(i, i);
    }
    Vec6 x;
    for (int i = 6; i-- > 0;) {
        double value = z[i];
        for (int k = i + 1; k < 6; ++k) value -= l(k, i) * x[k];
        x[i] = value / l(i, i);
    }
    return x;
}

}  // namespace

Result<Vec6> solve_floating_base_inertia(const Mat6& a, const Vec6& b) {
    if (!all_finite(a) || !all_finite(b)) return solve_failure();
    for (int i = 0; i < 6; ++i)
        if (!(a(i, i) > 0.0)) return errors::ForwardDynamicsSingularBaseInertia{};

    // Jacobi scaling.
    Vec6 s;
    for (int i = 0; i < 6; ++i) s[i] = std::sqrt(a(i, i));
    Mat6 a_scaled;
    Vec6 b_scaled;
    for (int c = 0; c < 6; ++c)
        for (int r = 0; r < 6; ++r) a_scaled(r, c) = (a(r, c) / s[r]) / s[c];
    for (int i = 0; i < 6; ++i) b_scaled[i] = b[i] / s[i];
    if (!all_finite(a_scaled) || !all_finite(b_scaled)) return solve_failure();

    Mat6 l;
    if (!cholesky(a_scaled, l)) return errors::ForwardDynamicsSingularBaseInertia{};

    // Reciprocal condition number in the 1-norm, from the inverse formed column by column.
    const double norm_a = one_norm(a_scaled);
    double norm_inverse = 0.0;
    for (int i = 0; i < 6; ++i) {
        const Vec6 w = cholesky_solve(l, Vec6::Unit(i));
        if (!all_finite(w)) return errors::ForwardDynamicsIllConditionedBaseInertia{};
        double sum = 0.0;
        for (int k = 0; k < 6; ++k) sum += std::fabs(w[k]);
        norm_inverse = std::fmax(norm_inverse, sum);
    }
    const double rcond = (1.0 / norm_a) / norm_inverse;
    if (!(rcond > kMinReciprocalCondition)) return errors::ForwardDynamicsIllConditionedBaseInertia{};

    const Vec6 y = cholesky_solve(l, b_scaled);
    Vec6 x;
    for (int i = 0; i < 6; ++i) x[i] = y[i] / s[i];
    if (find_non_finite(y, x)) return solve_failure();

    // Residual of the scaled system, normalised so that neither side can overflow.
    const double sigma = std::fmax(max_abs(y), max_abs(b_scaled));
    if (sigma <= 0.0) return x;
    const Vec6 y_normalised = y / sigma;
    const Vec6 b_normalised = b_scaled / sigma;
    const Vec6 residual = a_scaled * y_normalised - b_normalised;
    const double bound = kResidualFactor * (norm_a * max_abs(y_normalised) + max_abs(b_normalised));
    if (all_finite(residual) && max_abs(residual) <= bound) return x;
    return solve_failure();
}

}  // namespace morvek
