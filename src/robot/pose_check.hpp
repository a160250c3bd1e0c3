// The test every pose passes before it is used as a rigid transform (a fixed base frame, a floating base
// frame, a tool, a desired pose): a finite translation and a quaternion whose squared norm is finite and
// above 1e-24. A passing pose is used with its quaternion divided by its norm.
#pragma once

#include <cmath>

#include "robot/spatial.hpp"

namespace morvek {

inline constexpr const char* kBadPoseMessage = "pose contains non-finite values or a zero quaternion";

// Whether `pose` may be used as a rigid transform. The squares are summed in exactly this order, and the norm
// below pairs them differently on purpose: both sums are fixed, so results are reproducible bit for bit.
inline bool pose_is_usable(const Isometry& pose) {
    const Vec3& t = pose.translation;
    if (!std::isfinite(t.x()) || !std::isfinite(t.y()) || !std::isfinite(t.z())) return false;
    const Quat& q = pose.rotation;
    const double squared_norm = ((q.x * q.x + q.y * q.y) + q.z * q.z) + q.w * q.w;
    return std::isfinite(squared_norm) && squared_norm > 1e-24;
}

// The pose with its quaternion normalised; only for a pose that passed pose_is_usable.
inline Isometry normalise_pose(const Isometry& pose) {
    const Quat& q = pose.rotation;
    const double norm = std::sqrt((q.x * q.x + q.z * q.z) + (q.y * q.y + q.w * q.w));
    return {{q.x / norm, q.y / norm, q.z / norm, q.w / norm}, pose.translation};
}

}  // namespace morvek
