// The method-table entries of `jacobian` and `jacobian_derivative` on Robot and FloatingRobot.
//
// Both return the 6 by n Jacobian of the `target` link (or its time derivative) as a flat column-major array
// of 6n numbers, n being the robot's generalized count; see robot/kinematics/jacobian.hpp for the columns.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvek::py {

PyMethodDef robot_jacobian_method();
PyMethodDef robot_jacobian_derivative_method();
PyMethodDef floating_robot_jacobian_method();
PyMethodDef floating_robot_jacobian_derivative_method();

}  // namespace morvek::py
