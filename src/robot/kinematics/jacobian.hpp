// Geometric Jacobian of a link and its time derivative, fixed and floating base.
//
// J maps generalized velocities to the twist of link k: its angular velocity and the linear velocity of its
// origin, both in world axes. Outputs are flat and column-major, 6 rows (angular x, y, z, then linear x, y, z),
// element (r, c) at r + 6c:
//   fixed base:    N columns, column d for DOF d (6N numbers);
//   floating base: N + 6 columns, first the base angular velocity about world x, y, z, then the base linear
//                  velocity along world x, y, z at the base origin, then column 6 + d for DOF d (6N + 36).
// dJ/dt has the same layout. DOFs off the link's chain have zero columns; the base translation never enters.
//
// The entries check q (length N, values), for the derivatives qd likewise, then the output length, then the
// link id, then the workspace buffers (check_chain_workspace); the first failure is returned and the output is
// untouched. They walk the link's chain in the workspace's chain and frames (the Jacobian), body_subspaces and
// body_velocities (its derivative).
#pragma once

#include <span>

#include "robot/errors.hpp"
#include "robot/model.hpp"
#include "robot/robot_core.hpp"
#include "robot/spatial.hpp"
#include "robot/workspace.hpp"

namespace morvek {

// World-axes Jacobian of a fixed-base robot at its `base_frame` ("jacobian output", 6N).
Status compute_jacobian_fixed(RobotCore& core, std::span<const double> q, LinkId link, std::span<double> output);

// World-axes Jacobian of a floating-base robot at `base.frame` ("jacobian output", 6N + 36).
Status compute_jacobian_floating(RobotCore& core, const BaseState& base, std::span<const double> q, LinkId link,
                                 std::span<double> output);

// dJ/dt of a fixed-base robot along qd ("jacobian derivative output", 6N).
Status compute_jacobian_derivative_fixed(RobotCore& core, std::span<const double> q, std::span<const double> qd,
                                         LinkId link, std::span<double> output);

// dJ/dt of a floating-base robot along (base.velocity, qd) ("jacobian derivative output", 6N + 36). The base
// linear velocity does not enter.
Status compute_jacobian_derivative_floating(RobotCore& core, const BaseState& base, std::span<const double> q,
                                            std::span<const double> qd, LinkId link, std::span<double> output);

// The lengths of the buffers a chain's frames and Jacobian go into, which a workspace made for the model always
// has: frames N + 1 ("frame workspace"), jacobian_buffer 6N ("jacobian output").
Status check_chain_workspace(const RobotModel& model, const Workspace& workspace);

}  // namespace morvek
