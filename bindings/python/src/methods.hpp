// The table of every computation method of Robot and FloatingRobot: one constant per method, holding its
// parameter list, required count, output length and engine call (methods.cpp). The call frame, the parser's
// parameter table and the text signature of each method derive from its constant (call_frame.hpp,
// signature_text.hpp).
//
// Output lengths, n being the robot's generalized count (N + 6 for a floating base, the base's six first):
// generalized vectors n; the mass matrix n by n and Jacobians 6 by n, flat and column-major; the inverse
// kinematics solution N joint positions; forward_kinematics_all 7 numbers per link, translation x, y, z then
// rotation x, y, z, w, link 0 first. The kinematics methods without `out` return a new Pose or Twist.
//
// Only the lengths of qd and qdd are compared with q before the lock; every length against the model, that
// of `forces` included, is the engine's to check. Target links, tool and desired poses and loads (a sequence
// of Load, or a LoadBuffer of the same model read in place) are resolved before the lock. Inverse-kinematics
// options are handed to the solver unchecked, so invalid values are refused by the solver, under the lock,
// after the output is prepared.
#pragma once

#include "method_descriptor.hpp"

namespace morvek::py {

// Engine calls. A Robot computes at its stored base frame, at rest; a FloatingRobot with the validated base
// of its `base` argument.
Result<void> all_link_poses_call(RobotCore& core, const CallInputs& in);
Result<Isometry> link_pose_call(RobotCore& core, const CallInputs& in);
Result<SpatialVector> link_twist_call(RobotCore& core, const CallInputs& in);
Result<SpatialVector> link_acceleration_call(RobotCore& core, const CallInputs& in);
Status robot_jacobian(RobotCore& core, const CallInputs& in);
Status robot_jacobian_derivative(RobotCore& core, const CallInputs& in);
Status robot_gravity(RobotCore& core, const CallInputs& in);
Status robot_inverse_dynamics(RobotCore& core, const CallInputs& in);
Status robot_forward_dynamics(RobotCore& core, const CallInputs& in);
Status robot_mass_matrix(RobotCore& core, const CallInputs& in);
Status robot_velocity_product_forces(RobotCore& core, const CallInputs& in);
Status robot_inverse_kinematics(RobotCore& core, const CallInputs& in);
Status floating_jacobian(RobotCore& core, const CallInputs& in);
Status floating_jacobian_derivative(RobotCore& core, const CallInputs& in);
Status floating_gravity(RobotCore& core, const CallInputs& in);
Status floating_inverse_dynamics(RobotCore& core, const CallInputs& in);
Status floating_forward_dynamics(RobotCore& core, const CallInputs& in);
Status floating_mass_matrix(RobotCore& core, const CallInputs& in);
Status floating_velocity_product_forces(RobotCore& core, const CallInputs& in);

namespace methods {

using enum Param;
using enum OutputLength;

// ---- Robot ----------------------------------------------------------------------------------------------

inline constexpr Method<Params<Q, Out>, void> kRobotForwardKinematicsAll{
    "Robot", "forward_kinematics_all", 1, SevenPerLink, &all_link_poses_call};
inline constexpr Method<Params<Q, Target>, Isometry> kRobotForwardKinematics{
    "Robot", "forward_kinematics", 2, None, &link_pose_call};
inline constexpr Method<Params<Q, Target, Out>, void> kRobotJacobian{
    "Robot", "jacobian", 2, SixByGeneralized, &robot_jacobian};
inline constexpr Method<Params<Q, Qd, Target, Out>, void> kRobotJacobianDerivative{
    "Robot", "jacobian_derivative", 3, SixByGeneralized, &robot_jacobian_derivative};
inline constexpr Method<Params<Q, Qd, Target, Tool>, SpatialVector> kRobotForwardVelocityKinematics{
    "Robot", "forward_velocity_kinematics", 3, None, &link_twist_call};
inline constexpr Method<Params<Q, Qd, Qdd, Target>, SpatialVector> kRobotForwardAccelerationKinematics{
    "Robot", "forward_acceleration_kinematics", 4, None, &link_acceleration_call};
inline constexpr Method<Params<Q, Loads, Out>, void> kRobotGravity{
    "Robot", "gravity", 1, Generalized, &robot_gravity};
inline constexpr Method<Params<Q, Qd, Qdd, Loads, Out>, void> kRobotInverseDynamics{
    "Robot", "inverse_dynamics", 3, Generalized, &robot_inverse_dynamics};
inline constexpr Method<Params<Q, Qd, Forces, Loads, Out>, void> kRobotForwardDynamics{
    "Robot", "forward_dynamics", 3, Generalized, &robot_forward_dynamics};
inline constexpr Method<Params<Q, Out>, void> kRobotMassMatrix{
    "Robot", "mass_matrix", 1, GeneralizedSquared, &robot_mass_matrix};
inline constexpr Method<Params<Q, Qd, Out>, void> kRobotVelocityProductForces{
    "Robot", "velocity_product_forces", 2, Generalized, &robot_velocity_product_forces};
inline constexpr Method<Params<Q, Target, Desired, Options, Out>, void> kRobotInverseKinematics{
    "Robot", "inverse_kinematics", 3, Joints, &robot_inverse_kinematics};

// ---- FloatingRobot ---------------------------------------------------------------------------------------

inline constexpr Method<Params<Base, Q, Out>, void> kFloatingForwardKinematicsAll{
    "FloatingRobot", "forward_kinematics_all", 2, SevenPerLink, &all_link_poses_call};
inline constexpr Method<Params<Base, Q, Target>, Isometry> kFloatingForwardKinematics{
    "FloatingRobot", "forward_kinematics", 3, None, &link_pose_call};
inline constexpr Method<Params<Base, Q, Target, Out>, void> kFloatingJacobian{
    "FloatingRobot", "jacobian", 3, SixByGeneralized, &floating_jacobian};
inline constexpr Method<Params<Base, Q, Qd, Target, Out>, void> kFloatingJacobianDerivative{
    "FloatingRobot", "jacobian_derivative", 4, SixByGeneralized, &floating_jacobian_derivative};
inline constexpr Method<Params<Base, Q, Qd, Target, Tool>, SpatialVector> kFloatingForwardVelocityKinematics{
    "FloatingRobot", "forward_velocity_kinematics", 4, None, &link_twist_call};
inline constexpr Method<Params<Base, Q, Qd, Qdd, Target>, SpatialVector> kFloatingForwardAccelerationKinematics{
    "FloatingRobot", "forward_acceleration_kinematics", 5, None, &link_acceleration_call};
inline constexpr Method<Params<Base, Q, Loads, Out>, void> kFloatingGravity{
    "FloatingRobot", "gravity", 2, Generalized, &floating_gravity};
inline constexpr Method<Params<Base, Q, Qd, Qdd, Loads, Out>, void> kFloatingInverseDynamics{
    "FloatingRobot", "inverse_dynamics", 4, Generalized, &floating_inverse_dynamics};
inline constexpr Method<Params<Base, Q, Qd, Forces, Loads, Out>, void> kFloatingForwardDynamics{
    "FloatingRobot", "forward_dynamics", 4, Generalized, &floating_forward_dynamics};
inline constexpr Method<Params<Base, Q, Out>, void> kFloatingMassMatrix{
    "FloatingRobot", "mass_matrix", 2, GeneralizedSquared, &floating_mass_matrix};
inline constexpr Method<Params<Base, Q, Qd, Out>, void> kFloatingVelocityProductForces{
    "FloatingRobot", "velocity_product_forces", 3, Generalized, &floating_velocity_product_forces};

}  // namespace methods
}  // namespace morvek::py
