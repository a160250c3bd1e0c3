// Reference ownership for the binding layer.
//
// OwnedRef owns one strong reference and drops it when it goes out of scope; release() hands the reference
// over (to the interpreter as a return value, or to a stealing C API call); a reference that someone else keeps
// alive is a plain PyObject*. A C API call that returns null has set a Python error: `check` turns that into
// the C++ exception PythonErrorAlreadySet, which the entry wrappers (entry.hpp) turn back into a null return.
// None of these may be touched while the interpreter is released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <utility>

namespace morvek::py {

// Thrown after a Python error has been set in the error indicator.
struct PythonErrorAlreadySet : std::exception {
    const char* what() const noexcept override { return "Python error already set"; }
};

[[noreturn]] inline void throw_python_error() { throw PythonErrorAlreadySet{}; }

class OwnedRef {
public:
    OwnedRef() = default;
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    // The moves and the destructor are a test and a decrement: inlined everywhere, also where the optimiser
    // would call them (in every computation's frame).
    [[gnu::always_inline]] OwnedRef& operator=(OwnedRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    [[gnu::always_inline]] ~OwnedRef() { Py_XDECREF(object_); }

    // Takes over a new reference; null throws PythonErrorAlreadySet (the error is already set).
    static OwnedRef steal(PyObject* object) {
        if (object == nullptr) throw_python_error();
        return OwnedRef(object);
    }
    // Takes over a new reference that may be null (no error implied).
    static OwnedRef steal_nullable(PyObject* object) noexcept { return OwnedRef(object); }
    // Adds a reference to a borrowed, non-null object.
    static OwnedRef new_ref(PyObject* object) noexcept {
        Py_INCREF(object);
        return OwnedRef(object);
    }
    static OwnedRef none() noexcept { return new_ref(Py_None); }
    static OwnedRef boolean(bool value) noexcept { return new_ref(value ? Py_True : Py_False); }
    static OwnedRef not_implemented() noexcept { return new_ref(Py_NotImplemented); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Gives the reference away; this holder is empty afterwards.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    [[gnu::always_inline]] void reset() noexcept { Py_CLEAR(object_); }

private:
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// Shorthand for a C API call returning a new reference: `OwnedRef s = check(PyUnicode_FromString("x"));`.
inline OwnedRef check(PyObject* new_reference) { return OwnedRef::steal(new_reference); }
// For C API calls returning -1 on failure.
inline void check_status(int status) {
    if (status < 0) throw_python_error();
}

}  // namespace morvek::py
