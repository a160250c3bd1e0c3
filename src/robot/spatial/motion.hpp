// Spatial motions and forces: six numbers, angular part first.
//
// A Motion is a twist (angular velocity, then the velocity of the point at the frame origin) or a spatial
// acceleration; a Force is a wrench (torque about the frame origin, then force). They are distinct types
// because a change of frame treats them differently (spatial/transform.hpp), so that a wrong transform does
// not compile.
#pragma once

#include "robot/spatial/vectors.hpp"

namespace morvek {

template <class Tag>
struct SpatialSix {
    Vec3 angular = Vec3::Zero();
    Vec3 linear = Vec3::Zero();

    static SpatialSix zero() { return {}; }
    Vec6 stacked() const {
        Vec6 v;
        v << angular, linear;
        return v;
    }
    SpatialSix& operator+=(const SpatialSix& other) {
        angular += other.angular;
        linear += other.linear;
        return *this;
    }
    friend SpatialSix operator+(const SpatialSix& a, const SpatialSix& b) {
        return {a.angular + b.angular, a.linear + b.linear};
    }
    friend SpatialSix operator*(double s, const SpatialSix& a) { return {s * a.angular, s * a.linear}; }
};

using Motion = SpatialSix<struct MotionTag>;
using Force = SpatialSix<struct ForceTag>;

// Twists and accelerations as they cross into and out of the engine (a link's twist, a base state): a Motion
// in world axes at a stated point. An acceleration given this way is classical, not spatial: its linear part
// is the acceleration of the point itself.
using SpatialVector = Motion;

// mᵀ f, the power of a force along a motion.
inline double dot(const Motion& m, const Force& f) { return m.angular.dot(f.angular) + m.linear.dot(f.linear); }

// v × m, the cross product of two motions: the rate of change of m when it is fixed in a body moving with v.
inline Motion cross(const Motion& v, const Motion& m) {
    return {cross(v.angular, m.angular), cross(v.angular, m.linear) + cross(v.linear, m.angular)};
}

// v ×* f, the cross product of a motion and a force: the rate of change of f when it is fixed in a body moving
// with v.
inline Force cross(const Motion& v, const Force& f) {
    return {cross(v.angular, f.angular) + cross(v.linear, f.linear), cross(v.angular, f.linear)};
}

// Gravity is 9.80665 along world −Z; the dynamics passes apply it as this upward base acceleration.
inline constexpr double kGravity = 9.80665;

}  // namespace morvek
