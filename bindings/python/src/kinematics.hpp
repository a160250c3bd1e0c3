// The four forward-kinematics methods of both robot classes: their table entries and engine calls.
// forward_kinematics_all writes 7 numbers per link, translation x, y, z then rotation x, y, z, w, link 0 first.
#pragma once

#include "calculation.hpp"

namespace morvek::py {

// One engine call per kind, each shared by the fixed and floating constants below.
Result<Isometry> link_pose_call(RobotCore& core, const CallInputs& in);
Result<void> all_link_poses_call(RobotCore& core, const CallInputs& in);
Result<SpatialVector> link_twist_call(RobotCore& core, const CallInputs& in);
Result<SpatialVector> link_acceleration_call(RobotCore& core, const CallInputs& in);

// Both parameters are required and there is no output array (OutputLength::None); the Isometry
// result is returned as a new Pose.
inline constexpr Method<Isometry> kRobotForwardKinematics{
    {"Robot", "forward_kinematics", {Param::Q, Param::Target}, 2, 2, OutputLength::None}, &link_pose_call};
// Only q is required, so `out` may be omitted; its length is 7 per link, for example 84 for 12
// links.
inline constexpr Method<void> kRobotForwardKinematicsAll{
    {"Robot", "forward_kinematics_all", {Param::Q, Param::Out}, 2, 1, OutputLength::SevenPerLink}, &all_link_poses_call};
// The last of the four parameters, tool, is optional; the SpatialVector result is returned as a
// new Twist.
inline constexpr Method<SpatialVector> kRobotForwardVelocityKinematics{
    {"Robot", "forward_velocity_kinematics", {Param::Q, Param::Qd, Param::Target, Param::Tool}, 4, 3, OutputLength::None}, &link_twist_call};
// All four parameters are required.
inline constexpr Method<SpatialVector> kRobotForwardAccelerationKinematics{
    {"Robot", "forward_acceleration_kinematics", {Param::Q, Param::Qd, Param::Qdd, Param::Target}, 4, 4, OutputLength::None},
    &link_acceleration_call};

// The floating forms put base first, raising each parameter count and required count by one.
inline constexpr Method<Isometry> kFloatingForwardKinematics{
    {"FloatingRobot", "forward_kinematics", {Param::Base, Param::Q, Param::Target}, 3, 3, OutputLength::None}, &link_pose_call};
inline constexpr Method<void> kFloatingForwardKinematicsAll{
    {"FloatingRobot", "forward_kinematics_all", {Param::Base, Param::Q, Param::Out}, 3, 2, OutputLength::SevenPerLink},
    &all_link_poses_call};
// Five parameters, four required: tool stays optional as in the Robot form.
inline constexpr Method<SpatialVector> kFloatingForwardVelocityKinematics{
    {"FloatingRobot", "forward_velocity_kinematics", {Param::Base, Param::Q, Param::Qd, Param::Target, Param::Tool}, 5, 4, OutputLength::None},
    &link_twist_call};
inline constexpr Method<SpatialVector> kFloatingForwardAccelerationKinematics{
    {"FloatingRobot", "forward_acceleration_kinematics", {Param::Base, Param::Q, Param::Qd, Param::Qdd, Param::Target}, 5, 5, OutputLength::None},
    &link_acceleration_call};

}  // namespace morvek::py
