// The few interpreter calls that differ between the supported Python versions (3.11 and newer).
// Everything version-dependent goes through this header, so the rest of the layer reads the same on all.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "refs.hpp"

namespace morvek::py::compat {

// True when the interpreter has a global lock. Every thread attached to the interpreter then holds it, so
// state that is only ever touched by attached threads needs no lock or atomic read-modify-write of its own.
inline constexpr bool kGlobalLock =
#ifdef Py_GIL_DISABLED
    false;
#else
    true;
#endif

// Takes the raised exception out of the error indicator (normalised); empty when none is set.
inline OwnedRef fetch_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return OwnedRef::steal_nullable(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return {};
    PyErr_NormalizeException(&type, &value, &traceback);
    OwnedRef owned_type = OwnedRef::steal_nullable(type);
    OwnedRef exception = OwnedRef::steal_nullable(value);
    OwnedRef owned_traceback = OwnedRef::steal_nullable(traceback);
    if (exception && owned_traceback) PyException_SetTraceback(exception.get(), owned_traceback.get());
    return exception;
#endif
}

// Sets `exception` as the raised exception; the error indicator takes its reference.
inline void restore_raised_exception(OwnedRef exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    OwnedRef type = OwnedRef::new_ref(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
    OwnedRef traceback = OwnedRef::steal_nullable(PyException_GetTraceback(exception.get()));
    PyErr_Restore(type.release(), exception.release(), traceback.release());
#endif
}

// Calls the exception's own `add_note`, which every version from 3.11 on has; false with a new error set on
// failure.
inline bool add_note(PyObject* exception, PyObject* note) noexcept {
    return static_cast<bool>(OwnedRef::steal_nullable(PyObject_CallMethod(exception, "add_note", "O", note)));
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
