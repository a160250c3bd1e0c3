// The five immutable value classes (Pose, Twist, Load, BaseState, IkOptions) and what the robot methods need
// from them. Each instance is an Instance<T> (types.hpp) whose value is written once by the constructor.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "refs.hpp"
#include "robot/kinematics/inverse_kinematics.hpp"
#include "robot/spatial.hpp"
#include "robot/workspace.hpp"

namespace morvek::py {

// Pose: an Isometry (rotation quaternion x, y, z, w, then translation), stored unchanged (not normalised).
// Twist: a SpatialVector (angular, then linear).
// BaseState: the engine's BaseState (velocity, acceleration, frame), copied from the objects it was built from,
// and the state a computation uses, worked out once by the constructor (BaseStateValue).
struct LoadValue {
    std::uint64_t link_id = 0;  // a position in some robot's link-id table, not yet resolved
    Vec3 torque = Vec3::Zero();
    Vec3 force = Vec3::Zero();
};
// The inverse-kinematics options: the solver's own record (its defaults are the constructor's defaults).
using IkOptionsValue = IkOptions;

// `given` as built; when it passes the checks every computation makes of its `base` (the pose check, then the
// engine's base-state check), `usable` is true and `checked` holds the validated state with its frame
// normalised. A state that fails them is checked again by each call, which raises the error.
struct BaseStateValue {
    BaseState given;
    bool usable = false;
    BaseState checked;
};

// The engine's base-state check of a state whose frame passed the pose check: the validated state, its frame
// normalised.
Result<BaseState> validated_base_state(const BaseState& given);

// Downcasts: `object` itself (borrowed) when it is an instance of the class, else a PythonException with the
// TypeError "'{}' object is not an instance of '{}'" ("'None' is not an instance of '{}'" for None). The
// caller adds the argument note (with_argument_note in errors.hpp).
PyObject* downcast_pose(PyObject* object);
PyObject* downcast_twist(PyObject* object);
PyObject* downcast_load(PyObject* object);
PyObject* downcast_base_state(PyObject* object);
PyObject* downcast_ik_options(PyObject* object);

// The values of instances already known to be of the class (after a downcast).
const Isometry& pose_value(PyObject* pose);
const SpatialVector& twist_value(PyObject* twist);
const LoadValue& load_value(PyObject* load);
const BaseStateValue& base_state_value(PyObject* base_state);
const IkOptionsValue& ik_options_value(PyObject* options);

// New result objects (the type is created if needed: require_type of types.hpp).
OwnedRef new_pose_object(const Isometry& pose);
OwnedRef new_twist_object(const SpatialVector& twist);

// Argument conversions shared with LoadBuffer.set/add:
// Three numbers from a sequence of length 3 (`object` null means absent and gives `fallback`). Errors:
// TypeError "'{}' object is not an instance of 'Sequence'", ValueError "expected a sequence of length 3 (got
// {})", the interpreter's own errors for length, item access and float conversion; each gets the note
// "while processing '{name}'".
Vec3 extract_vector3(PyObject* object, const char* name, const Vec3& fallback = Vec3::Zero());
// An unsigned 64-bit integer from an int or an object with __index__; TypeError or OverflowError in the
// interpreter's wording, without a note (the caller adds it).
std::uint64_t extract_index(PyObject* object);

}  // namespace morvek::py
