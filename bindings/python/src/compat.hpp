// The few interpreter calls that differ between the supported Python versions (3.11 and newer).
// Everything version-dependent goes through this header, so the rest of the layer reads the same on all.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace morvek::py::compat {

// True when the interpreter has a global lock. Every thread attached to the interpreter then holds it, so
// state that is only ever touched by attached threads needs no lock or atomic read-modify-write of its own.
inline constexpr bool kGlobalLock =
#ifdef Py_GIL_DISABLED
    false;
#else
    true;
#endif

// Takes the raised exception out of the error indicator (normalised), or null when none is set.
inline PyObject* fetch_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Sets `exception` (a reference that is stolen) as the raised exception.
inline void restore_raised_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    PyObject* traceback = PyException_GetTraceback(exception);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception, traceback);
#endif
}

// Calls the exception's own `add_note`, which every version from 3.11 on has; 0 on success, -1 with a new
// error set on failure.
inline int add_note(PyObject* exception, PyObject* note) {
    PyObject* result = PyObject_CallMethod(exception, "add_note", "O", note);
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

// The next item of an iterator: 1 with a new reference in *item, 0 at the end, -1 with an error set.
inline int iter_next_item(PyObject* iterator, PyObject** item) {
#if PY_VERSION_HEX >= 0x030E0000
    return PyIter_NextItem(iterator, item);
#else
    *item = PyIter_Next(iterator);
    if (*item != nullptr) return 1;
    return PyErr_Occurred() != nullptr ? -1 : 0;
#endif
}

}  // namespace morvek::py::compat
