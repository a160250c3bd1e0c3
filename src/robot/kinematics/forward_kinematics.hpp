// Forward kinematics: link poses, link twists and link accelerations.
//
// Lengths: q, qd and qdd hold N numbers (one per DOF, DOF order); `chain` is the workspace's chain buffer (N
// entries), `frames` its body poses (N + 1); the all-link-poses output holds L = J + 1 poses. The base pose maps
// link-0 coordinates into world coordinates; the base twist and base acceleration are in world axes at the base
// origin, angular part first, the linear acceleration classical. Gravity is never included here.
//
// Every entry checks its inputs before it computes: each slice completely (length, then values) in parameter
// order, then the output length or the link id. The first failure is returned and nothing is written to the
// caller's output. The base values are taken as given (the callers validate them).
#pragma once

#include <cstdint>
#include <span>

#include "robot/errors.hpp"
#include "robot/model.hpp"
#include "robot/spatial.hpp"

namespace morvek {

// world_T_link of one link: the base pose for link 0. Overwrites the first entries of `chain`. Checks q, then the
// link id (InvalidLinkId).
Result<Isometry> compute_link_pose(const RobotModel& model, const Isometry& world_T_base, std::span<const double> q,
                                   LinkId link, std::span<std::uint64_t> chain);

// world_T_link of every link, tree order, into `output` (L poses); rewrites every entry of `frames` with the pose
// of body b in the world (the base pose at 0). Checks q, then the output length ("all link poses output").
Status compute_all_link_poses(const RobotModel& model, const Isometry& world_T_base, std::span<const double> q,
                              std::span<Isometry> frames, std::span<Isometry> output);

// Twist of a tool point fixed to a link: the link's angular velocity and the linear velocity of the point at
// the tool's translation (link coordinates; the tool rotation is not used), world axes. Overwrites the first
// entries of `chain`. Checks q, qd, the seven tool numbers ("tool frame"), then the link id.
Result<SpatialVector> compute_link_twist(const RobotModel& model, const Isometry& world_T_base,
                                         const SpatialVector& base_twist, std::span<const double> q,
                                         std::span<const double> qd, LinkId link, const Isometry& link_T_tool,
                                         std::span<std::uint64_t> chain);

// Acceleration of a link: its angular acceleration and the classical linear acceleration of its origin, world
// axes, without gravity. Overwrites the first entries of `chain`. Checks q, qd, qdd, then the link id.
Result<SpatialVector> compute_link_acceleration(const RobotModel& model, const Isometry& world_T_base,
                                                const SpatialVector& base_twist,
                                                const SpatialVector& base_acceleration, std::span<const double> q,
                                                std::span<const double> qd, std::span<const double> qdd,
                                                LinkId link, std::span<std::uint64_t> chain);

}  // namespace morvek
