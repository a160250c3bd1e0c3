#include "types.hpp"

#include <string>

#include "errors.hpp"
#include "robot/errors.hpp"

namespace morvek::py {
namespace {

// A process-wide type cell: built on first use; if two threads race, one type is kept and the other dropped.
class TypeCell {
public:
    PyTypeObject* get(OwnedRef (*builder)()) {
        if (PyObject* existing = type_.load(std::memory_order_acquire)) return reinterpret_cast<PyTypeObject*>(existing);
        OwnedRef built = builder();
        PyObject* expected = nullptr;
        if (type_.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) {
            return reinterpret_cast<PyTypeObject*>(built.release());
        }
        return reinterpret_cast<PyTypeObject*>(expected);
    }

private:
    std::atomic<PyObject*> type_{nullptr};
};

TypeCell pose_cell;
TypeCell twist_cell;
TypeCell base_state_cell;
TypeCell load_cell;
TypeCell load_buffer_cell;
TypeCell ik_options_cell;
TypeCell robot_cell;
TypeCell floating_robot_cell;

}  // namespace

PyTypeObject* pose_type_object() { return pose_cell.get(build_pose_type); }
PyTypeObject* twist_type_object() { return twist_cell.get(build_twist_type); }
PyTypeObject* base_state_type_object() { return base_state_cell.get(build_base_state_type); }
PyTypeObject* load_type_object() { return load_cell.get(build_load_type); }
PyTypeObject* load_buffer_type_object() { return load_buffer_cell.get(build_load_buffer_type); }
PyTypeObject* ik_options_type_object() { return ik_options_cell.get(build_ik_options_type); }
PyTypeObject* robot_type_object() { return robot_cell.get(build_robot_type); }
PyTypeObject* floating_robot_type_object() { return floating_robot_cell.get(build_floating_robot_type); }

PyTypeObject* require_type(PyTypeObject* (*getter)(), const char* class_name) {
    try {
        return getter();
    } catch (const PythonErrorAlreadySet&) {
        PyErr_WriteUnraisable(nullptr);
    } catch (const PythonException& e) {
        e.error.raise();
        PyErr_WriteUnraisable(nullptr);
    }
    throw InternalFailure(std::string("failed to create type object for `") + class_name + "`");
}

OwnedRef type_from_spec(PyType_Spec& spec) { return OwnedRef::steal(PyType_FromSpec(&spec)); }

int traverse_type_only(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int clear_nothing(PyObject* /*self*/) noexcept { return 0; }

void add_to_module(PyObject* module, const char* name, PyObject* object) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (dict == nullptr) throw_python_error();
    PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed, null when missing
    OwnedRef created;
    if (all == nullptr) {
        if (PyErr_Occurred() != nullptr) throw_python_error();
        created = check(PyList_New(0));
        check_status(PyDict_SetItemString(dict, "__all__", created.get()));
        all = created.get();
    } else if (!PyList_Check(all)) {
        raise_downcast_error(all, "list");
    }
    OwnedRef entry = check(PyUnicode_FromString(name));
    if (PyList_Append(all, entry.get()) < 0) {
        PyErr_Clear();
        throw InternalFailure("could not append __name__ to __all__");
    }
    check_status(PyModule_AddObjectRef(module, name, object));
}

void add_robot_class(PyObject* module) {
    add_to_module(module, "Robot", reinterpret_cast<PyObject*>(robot_type_object()));
}

void add_floating_robot_class(PyObject* module) {
    add_to_module(module, "FloatingRobot", reinterpret_cast<PyObject*>(floating_robot_type_object()));
}

}  // namespace morvek::py
