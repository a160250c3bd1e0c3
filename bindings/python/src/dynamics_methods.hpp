// The method-table entries of the dynamics methods on Robot and FloatingRobot: `gravity`,
// `inverse_dynamics`, `forward_dynamics`, `mass_matrix` and `velocity_product_forces`.
//
// Generalized vectors have the robot's generalized count n of entries (a floating base's six first); the mass
// matrix is n by n, flat and column-major. `loads` is None, a sequence of Load or a LoadBuffer of the same
// model, resolved before the robot's lock is taken.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvek::py {

PyMethodDef robot_gravity_method();
PyMethodDef robot_inverse_dynamics_method();
PyMethodDef robot_forward_dynamics_method();
PyMethodDef robot_mass_matrix_method();
PyMethodDef robot_velocity_product_forces_method();

PyMethodDef floating_robot_gravity_method();
PyMethodDef floating_robot_inverse_dynamics_method();
PyMethodDef floating_robot_forward_dynamics_method();
PyMethodDef floating_robot_mass_matrix_method();
PyMethodDef floating_robot_velocity_product_forces_method();

}  // namespace morvek::py
