// The checks every computation method shares, between the conversion of its arguments and the robot's lock:
// that qd and qdd have the length of q, the check of a floating base, and the pose check of a tool or desired
// pose. Their errors carry no argument note.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "robot/spatial.hpp"
#include "robot/workspace.hpp"

namespace morvek::py {

[[noreturn]] void raise_length_mismatch(const char* other_name);
inline void check_same_length(std::size_t q_length, std::size_t other_length, const char* other_name) {
    if (q_length != other_length) [[unlikely]] raise_length_mismatch(other_name);
}
// The pose check of a `base` argument, then the engine's base-state check; the validated state (held by the
// BaseState object, which the caller's argument vector keeps alive for the call).
const BaseState& checked_base_state(PyObject* base);
// The pose check of a tool or desired pose: ValueError "pose contains non-finite values or a zero
// quaternion", else the pose with its quaternion normalised.
Isometry checked_pose(PyObject* pose);

}  // namespace morvek::py
