// Whether a link's rotational inertia is positive semi-definite, decided exactly.
//
// The matrix is taken as given (the six values of the file, symmetric), and the answer is the one its exact
// eigenvalues give: no tolerance either way. Rounding cannot turn an exactly singular inertia (the rank-one
// matrix with six equal entries, a zero row) into a refused one, nor a tiny true negative eigenvalue into an
// accepted one. The values must be finite; entries up to the largest double neither overflow nor underflow.
#pragma once

#include "robot/spatial.hpp"

namespace morvek {

// True when every eigenvalue of the symmetric matrix is at least 0. Only the diagonal and the upper triangle
// of `inertia` are read. A non-finite entry gives false.
bool is_positive_semidefinite(const Mat3& inertia);

}  // namespace morvek
