// The test every pose passes before it is used as a rigid transform (a fixed base frame, a floating base
// frame, a tool, a desired pose): a finite translation and a quaternion whose squared norm is finite and
// above 1e-24. A passing pose is used with its quaternion divided by its norm.
#pragma once

#include <cmath>

#include "robot/spatial.hpp"

namespace morvek {

inline constexpr const char* kBadPoseMessage = "pose contains non-finite values or a zero quaternion";

// The squared norm of a pose's quaternion, which the check tests and the normalisation divides by the root of.
inline double quaternion_squared_norm(const Quat& q) { return ((q.x * q.x + q.y * q.y) + q.z * q.z) + q.w * q.w; }

// Whether `pose` may be used as a rigid transform.
inline bool pose_is_usable(const Isometry& pose) {
    const Vec3& t = pose.translation;
    if (!std::isfinite(t.x()) || !std::isfinite(t.y()) || !std::isfinite(t.z())) return false;
    const double s = quaternion_squared_norm(pose.rotation);
    return std::isfinite(s) && s > 1e-24;
}

// The pose with its quaternion normalised; only for a pose that passed pose_is_usable.
inline Isometry normalise_pose(const Isometry& pose) {
    const Quat& q = pose.rotation;
    const double norm = std::sqrt(quaternion_squared_norm(q));
    return {{q.x / norm, q.y / norm, q.z / norm, q.w / norm}, pose.translation};
}

}  // namespace morvek
