// Conversion of the URDF description's links and joints into the model's records, with the model checks.
#pragma once

#include <optional>

#include "robot/model.hpp"
#include "robot/urdf/description.hpp"

namespace morvek {

// Quaternion (x, y, z, w) of fixed-axis roll, pitch, yaw: the rotation Rz(yaw) · Ry(pitch) · Rx(roll), as
// computed from the half-angle products, not renormalised.
Quat rpy_quaternion(const urdf::Triple& rpy);

// `axis` scaled to unit length, or nothing when a component is not finite or the length is at most 1e-12.
// The length is computed in a scaled form (by the largest absolute component m), so that it neither
// overflows nor underflows: the axis is refused when m = 0 or m <= 1e-12 / |axis / m|.
std::optional<Vec3> unit_axis(const urdf::Triple& axis);

// Checks a link, in this order, each failing with InvalidModel naming the link: mass finite and not negative;
// the inertial origin finite; the six inertia values finite; the inertia positive semi-definite (decided
// exactly, without tolerance: inertia_check.hpp). Then, with R the rotation of the inertial origin, inertia_com =
// R I Rᵀ in link axes; the centre of mass c is the inertial origin's translation.
// A link without an inertial element is massless with its origin at the link origin.
Result<Link> convert_link(const urdf::LinkDescription& link);

// Checks a joint, in this order: no mimic; the origin finite; for revolute, continuous and prismatic joints
// the velocity limit finite and not negative, and for revolute and prismatic joints the position limits
// finite and ordered; floating, planar and spherical joints are refused (UnsupportedJointType); the axis of
// every joint but a fixed one is made a unit vector (InvalidJointAxis when it cannot be). A continuous joint
// gets limits −∞ and +∞; a fixed joint keeps its limits unchecked and gets axis (1, 0, 0).
Result<Joint> convert_joint(const urdf::JointDescription& joint);

}  // namespace morvek
