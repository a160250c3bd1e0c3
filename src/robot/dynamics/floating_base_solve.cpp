#include "robot/dynamics/floating_base_solve.hpp"

#include <cmath>
#include <span>

#include "robot/checks.hpp"

namespace morvek {
namespace {

constexpr double kMinReciprocalCondition = 0x1p-26;  // sqrt of the double-precision machine epsilon
constexpr double kResidualFactor = 0x1p-45;           // 128 times the machine epsilon

EngineError solve_failure() { return errors::NumericalFailure{"floating-base inertia solve"}; }

// max(largest, |v|) ignoring a NaN v, as std::fmax does, without a call into the library.
double max_with_abs(double largest, double v) {
    const double magnitude = std::fabs(v);
    return magnitude > largest ? magnitude : largest;
}

double max_abs(const double* v) {
    double largest = 0.0;
    for (int i = 0; i < 6; ++i) largest = max_with_abs(largest, v[i]);
    return largest;
}

// Largest column sum of absolute values of a column-major 6 × 6 matrix.
double one_norm(const double* m) {
    double largest = 0.0;
    for (int c = 0; c < 6; ++c) {
        double sum = 0.0;
        for (int r = 0; r < 6; ++r) sum += std::fabs(m[r + 6 * c]);
        largest = max_with_abs(largest, sum);
    }
    return largest;
}

// The condition estimate needs every column of A'⁻¹: L⁻¹, formed once with six reciprocals, gives them and the
// solve by products alone, where six pairs of triangular solves would divide at every step. No result depends on
// this beyond rounding.
//
// The inverse of the lower-triangular Cholesky factor L of A = L Lᵀ (column-major, only A's lower triangle
// read), row by row: L's row c, then L⁻¹'s, L⁻¹(c, j) = −(Σ_{j<=k<c} L(c, k) L⁻¹(k, j)) / L(c, c). Entries
// above the diagonal of L⁻¹ are left as they are. False when a pivot (a diagonal value before its square
// root) is not > 0.
bool inverse_cholesky_factor(const double* a, double* inverse_l) {
    double l[36];
    for (int c = 0; c < 6; ++c) {
        for (int k = 0; k < c; ++k) {
            // L(c, k) = (A(c, k) − Σ_{m<k} L(c, m) L(k, m)) / L(k, k)
            double value = a[c + 6 * k];
            for (int m = 0; m < k; ++m) value -= l[c + 6 * m] * l[k + 6 * m];
            l[c + 6 * k] = value * inverse_l[k + 6 * k];
        }
        double pivot = a[c + 6 * c];
        for (int k = 0; k < c; ++k) pivot -= l[c + 6 * k] * l[c + 6 * k];
        if (!(pivot > 0.0)) return false;
        const double inverse_diagonal = 1.0 / std::sqrt(pivot);
        inverse_l[c + 6 * c] = inverse_diagonal;
        for (int j = 0; j < c; ++j) {
            double sum = 0.0;
            for (int k = j; k < c; ++k) sum += l[c + 6 * k] * inverse_l[k + 6 * j];
            inverse_l[c + 6 * j] = -sum * inverse_diagonal;
        }
    }
    return true;
}

}  // namespace

Result<Vec6> solve_floating_base_inertia(const Mat6& a, const Vec6& b) {
    if (!all_finite(a) || !all_finite(b)) return solve_failure();
    for (int i = 0; i < 6; ++i)
        if (!(a(i, i) > 0.0)) return errors::ForwardDynamicsSingularBaseInertia{};

    // Jacobi scaling: A' = S⁻¹ A S⁻¹, b' = S⁻¹ b with s_i = sqrt(A_ii).
    double inverse_s[6];
    for (int i = 0; i < 6; ++i) inverse_s[i] = 1.0 / std::sqrt(a(i, i));
    double a_scaled[36], b_scaled[6];
    for (int c = 0; c < 6; ++c)
        for (int r = 0; r < 6; ++r) a_scaled[r + 6 * c] = (a(r, c) * inverse_s[r]) * inverse_s[c];
    for (int i = 0; i < 6; ++i) b_scaled[i] = b[i] * inverse_s[i];
    if (!all_finite(a_scaled) || !all_finite(b_scaled)) return solve_failure();

    double inverse_l[36];
    if (!inverse_cholesky_factor(a_scaled, inverse_l)) return errors::ForwardDynamicsSingularBaseInertia{};

    // Reciprocal condition number in the 1-norm, from the inverse A'⁻¹ = L⁻ᵀ L⁻¹:
    // A'⁻¹(i, j) = Σ_{k>=max(i,j)} L⁻¹(k, i) L⁻¹(k, j).
    const double norm_a = one_norm(a_scaled);
    double inverse[36];
    for (int j = 0; j < 6; ++j) {
        for (int i = j; i < 6; ++i) {
            double sum = 0.0;
            for (int k = i; k < 6; ++k) sum += inverse_l[k + 6 * i] * inverse_l[k + 6 * j];
            inverse[i + 6 * j] = inverse[j + 6 * i] = sum;
        }
    }
    if (!all_finite(inverse)) return errors::ForwardDynamicsIllConditionedBaseInertia{};
    const double rcond = (1.0 / norm_a) / one_norm(inverse);
    if (!(rcond > kMinReciprocalCondition)) return errors::ForwardDynamicsIllConditionedBaseInertia{};

    // L Lᵀ y = b': z = L⁻¹ b', y = L⁻ᵀ z; then x = S⁻¹ y.
    double z[6], y[6];
    for (int i = 0; i < 6; ++i) {
        double sum = 0.0;
        for (int k = 0; k <= i; ++k) sum += inverse_l[i + 6 * k] * b_scaled[k];
        z[i] = sum;
    }
    for (int i = 0; i < 6; ++i) {
        double sum = 0.0;
        for (int k = i; k < 6; ++k) sum += inverse_l[k + 6 * i] * z[k];
        y[i] = sum;
    }
    Vec6 x;
    for (int i = 0; i < 6; ++i) x[i] = y[i] * inverse_s[i];
    if (!all_finite(y) || !all_finite(x)) return solve_failure();

    // Residual of the scaled system, normalised so that neither side can overflow.
    const double sigma = max_with_abs(max_abs(y), max_abs(b_scaled));
    if (sigma <= 0.0) return x;
    const double inverse_sigma = 1.0 / sigma;
    double y_normalised[6], residual[6];
    for (int i = 0; i < 6; ++i) y_normalised[i] = y[i] * inverse_sigma;
    double largest_b = 0.0;
    for (int r = 0; r < 6; ++r) {
        const double b_normalised = b_scaled[r] * inverse_sigma;
        largest_b = max_with_abs(largest_b, b_normalised);
        double sum = -b_normalised;
        for (int c = 0; c < 6; ++c) sum += a_scaled[r + 6 * c] * y_normalised[c];
        residual[r] = sum;
    }
    const double bound = kResidualFactor * (norm_a * max_abs(y_normalised) + largest_b);
    if (all_finite(residual) && max_abs(residual) <= bound) return x;
    return solve_failure();
}

}  // namespace morvek
