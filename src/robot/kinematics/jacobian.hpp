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
// link id, then the workspace buffers; the first failure is returned and the output is untouched.
#pragma once

#include <cstdint>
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

// Fills `output` with the world-axes Jacobian of `link` (base_columns = 0 or 6). Rewrites `chain` and the chain's
// `frames` entries with the link orientations in world axes and their origins relative to the base origin.
// Checks the workspace's `frames` (J) and `jacobian_buffer` (6N) lengths; q is taken as already checked.
Status assemble_world_jacobian(const RobotModel& model, std::span<const double> q, std::uint64_t link,
                               const Isometry& world_T_base, std::size_t base_columns, Workspace& workspace,
                               std::span<double> output);

// The DOF columns of the chain's Jacobian in base axes, base at rest, into `jacobian` (6N), from base-frame chain
// frames. With `zero_first` the whole buffer is zeroed first; without it only the chain's columns are written
// (a prismatic column's angular half is left as it was). Returns base_T_link. Checks `frames` (J, "frame
// workspace") and `jacobian` (6N, "jacobian output").
Result<Isometry> compute_chain_jacobian(const RobotModel& model, std::span<const Isometry> frames, std::uint64_t link,
                                        std::span<const std::uint64_t> chain, std::span<double> jacobian,
                                        bool zero_first);

// Base-axes J and dJ/dt of `link`, base at rest, into the workspace's `jacobian_buffer` and
// `jacobian_derivative_buffer`; rewrites `chain`, the chain's `frames`, `angular_velocities` and
// `joint_linear_velocities`. Returns base_T_link. q and qd are taken as already checked for length.
Result<Isometry> compute_jacobian_derivative_in_base(const RobotModel& model, std::span<const double> q,
                                                     std::span<const double> qd, std::uint64_t link,
                                                     Workspace& workspace);

// output (6N) = the base-axes columns of `jacobian_derivative` rotated into world axes.
void rotate_columns_to_world(std::size_t dof_count, const Isometry& world_T_base,
                             std::span<const double> jacobian_derivative, std::span<double> output);

// output (6N + 36) = floating-base dJ/dt from the base-axes J and dJ/dt, the base's rotation and angular
// velocity, qd and base_T_link.
void assemble_floating_jacobian_derivative(std::size_t dof_count, const BaseState& base, std::span<const double> qd,
                                           const Isometry& base_T_link, std::span<const double> jacobian,
                                           std::span<const double> jacobian_derivative, std::span<double> output);

}  // namespace morvek
