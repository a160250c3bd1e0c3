/*
 * Builds and caches the process-wide type objects, turns a failing type getter into
 * InternalFailure, supplies the shared traverse and clear slots, and registers classes on a
 * module. TypeCell::get calls build only while its cell is empty. add_robot_class and
 * add_floating_robot_class go through the getters, so registering a class builds its type if no
 * earlier call has.
 */
#include "types.hpp"

#include <string>

#include "errors.hpp"
#include "robot/errors.hpp"

namespace morvek::py {

PyTypeObject* TypeCell::build(OwnedRef (*builder)()) {
    OwnedRef built = builder();
    PyObject* expected = nullptr;
    // The first thread to publish its type wins. A losing thread returns the winner's type, and
    // its own built type is released when `built` goes out of scope.
    if (type_.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) {
        return reinterpret_cast<PyTypeObject*>(built.release());
    }
    return reinterpret_cast<PyTypeObject*>(expected);
}

// Must run inside a catch handler, since the bare throw rethrows the getter's exception. An error
// already set, or a PythonException once raised, is printed as unraisable before the
// InternalFailure; any other exception propagates unchanged.
[[noreturn]] void type_creation_failed(const char* class_name) {
    try {
        throw;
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
