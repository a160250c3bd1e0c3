// The joint-space mass matrix by the composite rigid body method.
//
// Fixed base: N × N over the DOFs; the root link's inertia and the base pose do not enter. Floating base:
// (N + 6) × (N + 6) in generalized order (base angular x, y, z, base linear x, y, z, world axes, about the
// base origin; then the DOFs); only the rotation of base.frame is used. Output is flat and column-major,
// element (r, c) at r + rows · c; every element is computed once and written to both (r, c) and (c, r), so
// the matrix is exactly symmetric. Elements of DOFs on different branches are 0.
//
// Checks, in order: q length (N) and values, then the output length (N² or (N + 6)²,
// "mass matrix output"). Uses the workspace's body_transforms, body_composites and body_subspaces.
#pragma once

#include <span>

#include "robot/errors.hpp"
#include "robot/robot_core.hpp"
#include "robot/workspace.hpp"

namespace morvek {

Status compute_mass_matrix_fixed(RobotCore& core, std::span<const double> q, std::span<double> out);

Status compute_mass_matrix_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                    std::span<double> out);

}  // namespace morvek
