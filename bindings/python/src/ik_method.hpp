// The method-table entry of Robot.inverse_kinematics: joint positions that bring the `target` link to the
// `desired` world pose, by the damped least-squares solver started from `q`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvek::py {

PyMethodDef robot_inverse_kinematics_method();

}  // namespace morvek::py
