// The eight classes' type objects and the instance records behind them.
//
// Each class has a builder (a new type object from its PyType_Spec) and a getter that builds the type on its
// first call in the process and returns the same object afterwards. Builders of Pose, Twist, BaseState, Load
// and IkOptions live in values.cpp; those of Robot, FloatingRobot and LoadBuffer in robot.cpp,
// floating_robot.cpp and load_buffer.cpp; the getters are inline below.
//
// Instance records: an instance of a class is an Instance<T> (the object header, then one C++ value T).
// new_instance<T>(type, args...) allocates one through the type's allocator and constructs T in place;
// instance_dealloc<T> is the matching deallocation slot; instance_value<T>(object) reaches the value.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <new>
#include <utility>

#include "refs.hpp"

namespace morvek::py {

// A process-wide type cell: built on first use; if two threads race, one type is kept and the other dropped.
class TypeCell {
public:
    PyTypeObject* get(OwnedRef (*builder)()) {
        if (PyObject* existing = type_.load(std::memory_order_acquire)) [[likely]] {
            return reinterpret_cast<PyTypeObject*>(existing);
        }
        return build(builder);
    }

private:
    PyTypeObject* build(OwnedRef (*builder)());
    std::atomic<PyObject*> type_{nullptr};
};

// The cells of the eight classes (their getters are below).
inline TypeCell pose_cell;
inline TypeCell twist_cell;
inline TypeCell base_state_cell;
inline TypeCell load_cell;
inline TypeCell load_buffer_cell;
inline TypeCell ik_options_cell;
inline TypeCell robot_cell;
inline TypeCell floating_robot_cell;

// Builders: a new reference to a freshly built type object, or PythonErrorAlreadySet.
OwnedRef build_pose_type();
OwnedRef build_twist_type();
OwnedRef build_base_state_type();
OwnedRef build_load_type();
OwnedRef build_ik_options_type();
OwnedRef build_load_buffer_type();      // load_buffer.cpp
OwnedRef build_robot_type();            // robot.cpp
OwnedRef build_floating_robot_type();   // floating_robot.cpp

// Getters: the type object (borrowed, lives for the process); a builder failure throws PythonErrorAlreadySet.
inline PyTypeObject* pose_type_object() { return pose_cell.get(build_pose_type); }
inline PyTypeObject* twist_type_object() { return twist_cell.get(build_twist_type); }
inline PyTypeObject* base_state_type_object() { return base_state_cell.get(build_base_state_type); }
inline PyTypeObject* load_type_object() { return load_cell.get(build_load_type); }
inline PyTypeObject* load_buffer_type_object() { return load_buffer_cell.get(build_load_buffer_type); }
inline PyTypeObject* ik_options_type_object() { return ik_options_cell.get(build_ik_options_type); }
inline PyTypeObject* robot_type_object() { return robot_cell.get(build_robot_type); }
inline PyTypeObject* floating_robot_type_object() { return floating_robot_cell.get(build_floating_robot_type); }

// For places that need a type to build a result (new Pose, Twist, LoadBuffer, robots from from_urdf and fork)
// and do not pass a type-creation error on: a failing getter's error is printed as unraisable and the call
// ends in InternalFailure "failed to create type object for `{class_name}`".
[[noreturn]] void type_creation_failed(const char* class_name);  // inside a handler of the getter's exception
inline PyTypeObject* require_type(PyTypeObject* (*getter)(), const char* class_name) {
    try {
        return getter();
    } catch (...) {
        type_creation_failed(class_name);
    }
}

// A type object from a type spec (PyType_FromSpec); throws PythonErrorAlreadySet.
OwnedRef type_from_spec(PyType_Spec& spec);

// Flags shared by every class: no subclassing, garbage-collector tracked.
inline constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;

template <class T>
struct Instance {
    PyObject_HEAD
    T value;
};

template <class T>
T& instance_value(PyObject* object) noexcept {
    return reinterpret_cast<Instance<T>*>(object)->value;
}

// True when `object`'s type is `type` or a subtype of it.
inline bool is_instance_of(PyObject* object, PyTypeObject* type) noexcept { return PyObject_TypeCheck(object, type) != 0; }

// Frees an untracked instance whose value is destroyed or was never built: through the type's free slot, then
// drops the reference to its heap type that the instance holds from its allocation on.
inline void free_instance(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));  // the instance's reference to its heap type
}

// Allocates an instance of `type` (whose basicsize is sizeof(Instance<T>)) and constructs its value from
// `args`. If T's constructor throws, the half-built object is freed and the exception propagates.
template <class T, class... Args>
OwnedRef new_instance(PyTypeObject* type, Args&&... args) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    OwnedRef object = OwnedRef::steal(alloc(type, 0));
    auto* raw = reinterpret_cast<Instance<T>*>(object.get());
    try {
        new (&raw->value) T(std::forward<Args>(args)...);
    } catch (...) {
        PyObject* bare = object.release();  // no value to destroy, so not through the deallocation slot
        PyObject_GC_UnTrack(bare);
        free_instance(bare);
        throw;
    }
    return object;
}

// Deallocation slot: untracks the instance, destroys its value and frees it.
template <class T>
void instance_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    reinterpret_cast<Instance<T>*>(self)->value.~T();
    free_instance(self);
}

// Traverse and clear slots for instances that hold no Python references: traverse visits only the heap type.
int traverse_type_only(PyObject* self, visitproc visit, void* arg) noexcept;
int clear_nothing(PyObject* self) noexcept;

// The three slots every class carries: deallocation, traverse, clear.
#define MORVEK_INSTANCE_SLOTS(T)                                                                   \
    {Py_tp_dealloc, reinterpret_cast<void*>(&::morvek::py::instance_dealloc<T>)},                  \
        {Py_tp_traverse, reinterpret_cast<void*>(&::morvek::py::traverse_type_only)},              \
        {Py_tp_clear, reinterpret_cast<void*>(&::morvek::py::clear_nothing)}

// Adds `object` to `module` under `name` and appends the name to the module's `__all__` (created as an empty
// list when missing; a non-list `__all__` is a downcast TypeError).
void add_to_module(PyObject* module, const char* name, PyObject* object);
// Adds the Robot / FloatingRobot class as module initialisation does for the other classes.
void add_robot_class(PyObject* module);
void add_floating_robot_class(PyObject* module);

}  // namespace morvek::py
