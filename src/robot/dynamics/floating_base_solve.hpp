// Solves A x = b for the floating-base acceleration of forward dynamics, refusing systems whose answer would
// be meaningless.
//
// A is the symmetric 6 × 6 articulated inertia of the whole robot at the base and b the base wrench minus
// the base's bias force, both in spatial order (angular x, y, z, linear x, y, z, base axes); x is a motion
// vector in the same order. The system is Jacobi-scaled (s_i = sqrt(A_ii), A' = S⁻¹ A S⁻¹, b' = S⁻¹ b) and
// every test works on the scaled system. Tests, in order:
//   non-finite A or b                                    NumericalFailure "floating-base inertia solve"
//   a diagonal entry <= 0                                ForwardDynamicsSingularBaseInertia
//   non-finite A' or b'                                  NumericalFailure "floating-base inertia solve"
//   Cholesky factorisation of A' fails (pivot <= 0)      ForwardDynamicsSingularBaseInertia
//   a column of A'⁻¹ not finite, or 1-norm rcond <= 2⁻²⁶ ForwardDynamicsIllConditionedBaseInertia
//   non-finite solution                                  NumericalFailure "floating-base inertia solve"
//   scaled residual above 2⁻⁴⁵ (‖A'‖₁ ‖y‖∞ + ‖b'‖∞)      NumericalFailure "floating-base inertia solve"
// Fixed-size arithmetic only; nothing is allocated.
#pragma once

#include "robot/errors.hpp"
#include "robot/spatial.hpp"

namespace morvek {

Result<Vec6> solve_floating_base_inertia(const Mat6& a, const Vec6& b);

}  // namespace morvek
