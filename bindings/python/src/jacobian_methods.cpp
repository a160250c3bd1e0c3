// Robot.jacobian, Robot.jacobian_derivative and their FloatingRobot forms: the call frame of calculation.hpp
// with the target link resolved before the lock and an output of 6 times the generalized count.
#include "jacobian_methods.hpp"

#include "calculation.hpp"
#include "entry.hpp"
#include "robot/kinematics/jacobian.hpp"

namespace morvek::py {
namespace {

// Writes the fixed-base Jacobian of in.target at in.q into in.out, which the frame has sized to 6
// times the generalized count.
Status robot_jacobian(RobotCore& core, const CallInputs& in) {
    return compute_jacobian_fixed(core, in.q, in.target, in.out);
}

Status robot_jacobian_derivative(RobotCore& core, const CallInputs& in) {
    return compute_jacobian_derivative_fixed(core, in.q, in.qd, in.target, in.out);
}

// Dereferences in.base unconditionally, relying on the frame to set it because Param::Base is in
// this method's parameter list.
Status floating_robot_jacobian(RobotCore& core, const CallInputs& in) {
    return compute_jacobian_floating(core, *in.base, in.q, in.target, in.out);
}

// Three parameters with the first two required, so `out` may be omitted; the output holds 6n
// numbers, for example 42 for a generalized count of 7.
constexpr Method<void> kRobotJacobian{
    {"Robot", "jacobian", {Param::Q, Param::Target, Param::Out}, 3, 2, OutputLength::SixByGeneralized},
    &robot_jacobian};
// Adds qd before target; four parameters, three required.
constexpr Method<void> kRobotJacobianDerivative{
    {"Robot", "jacobian_derivative", {Param::Q, Param::Qd, Param::Target, Param::Out}, 4, 3,
     OutputLength::SixByGeneralized},
    &robot_jacobian_derivative};
// The base comes first, so the counts are one higher than the Robot form: four parameters, three
// required.
constexpr Method<void> kFloatingRobotJacobian{
    {"FloatingRobot", "jacobian", {Param::Base, Param::Q, Param::Target, Param::Out}, 4, 3,
     OutputLength::SixByGeneralized},
    &floating_robot_jacobian};

// The base's angular velocity enters the floating-base derivative; its linear velocity does not.
Status calc_jacobian_derivative(RobotCore& core, const CallInputs& in) {
    // Receives both the base and qd, unlike floating_robot_jacobian, which takes no qd.
    return compute_jacobian_derivative_floating(core, *in.base, in.q, in.qd, in.target, in.out);
}

// Five parameters, with all but `out` required.
constexpr Method<void> kFloatingRobotJacobianDerivative{
    {"FloatingRobot", "jacobian_derivative", {Param::Base, Param::Q, Param::Qd, Param::Target, Param::Out}, 5, 4,
     OutputLength::SixByGeneralized},
    &calc_jacobian_derivative};

}  // namespace

// The "\n--\n\n" after the signature line is CPython's marker that makes the first line the
// method's text signature.
PyMethodDef robot_jacobian_method() {
    return fastcall_method<calculation_entry<kRobotJacobian>>(
        "jacobian", "jacobian($self, q, target, out=None)\n--\n\n");
}

PyMethodDef robot_jacobian_derivative_method() {
    return fastcall_method<calculation_entry<kRobotJacobianDerivative>>(
        "jacobian_derivative", "jacobian_derivative($self, q, qd, target, out=None)\n--\n\n");
}

PyMethodDef floating_robot_jacobian_method() {
    return fastcall_method<calculation_entry<kFloatingRobotJacobian>>(
        "jacobian", "jacobian($self, base, q, target, out=None)\n--\n\n");
}

PyMethodDef floating_robot_jacobian_derivative_method() {
    return fastcall_method<calculation_entry<kFloatingRobotJacobianDerivative>>(
        "jacobian_derivative", "jacobian_derivative($self, base, q, qd, target, out=None)\n--\n\n");
}

}  // namespace morvek::py
