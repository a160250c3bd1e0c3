// The wrappers that stand between the interpreter and every body of this module.
//
// Each wrapper has the interpreter's signature for its calling convention and runs the body with every C++
// exception captured, so none crosses into the interpreter:
//   - PythonErrorAlreadySet: the error is already set; the error indicator (null or -1) is returned;
//   - PythonException: its PendingError is raised;
//   - InternalFailure or any other C++ exception: the generic native-failure exception (derived directly
//     from BaseException) is raised with the failure's text, or a fixed text when it has none.
// Bodies return OwnedRef (null only with an error set), or the listed plain type.
//
// Registering a method (body: `OwnedRef gravity(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
// PyObject* kwnames)`):
//     PyMethodDef methods[] = {
//         fastcall_method<gravity>("gravity", "gravity($self, q, loads=None, out=None)\n--\n\n"),
//         noargs_method<fork>("fork", "fork($self)\n--\n\n"),                  // OwnedRef fork(PyObject* self)
//         class_method<from_urdf>("from_urdf", "from_urdf($cls, path)\n--\n\n"),  // self is the class
//         method_table_end(),
//     };
//     PyGetSetDef getters[] = {getter<name_getter>("name"), getset_table_end()};  // OwnedRef (PyObject* self)
//     {Py_tp_new, reinterpret_cast<void*>(&new_entry<robot_new>)},   // OwnedRef (PyTypeObject*, PyObject* args, PyObject* kwargs)
//     {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare_entry<compare>)},  // OwnedRef (PyObject*, PyObject*, int)
//     {Py_mp_length, reinterpret_cast<void*>(&length_entry<length>)},  // Py_ssize_t (PyObject*)
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <utility>

#include <cxxabi.h>

#include "errors.hpp"
#include "refs.hpp"

namespace morvek::py {

// Runs a body returning OwnedRef; null on failure with an exception set.
template <class F>
PyObject* run_object_entry(F&& body) {
    try {
        OwnedRef result = body();
        if (!result && PyErr_Occurred() == nullptr) {
            PyErr_SetString(PyExc_SystemError, "morvek: a body returned no object and set no error");
        }
        return result.release();
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ended by the interpreter at exit unwinds through here
    } catch (...) {
        raise_captured_exception(std::current_exception());
        return nullptr;
    }
}

// Runs a body returning void; 0 on success, -1 with an exception set.
template <class F>
int run_status_entry(F&& body) {
    try {
        body();
        return 0;
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ended by the interpreter at exit unwinds through here
    } catch (...) {
        raise_captured_exception(std::current_exception());
        return -1;
    }
}

// Runs a body returning a size; -1 with an exception set on failure.
template <class F>
Py_ssize_t run_size_entry(F&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ended by the interpreter at exit unwinds through here
    } catch (...) {
        raise_captured_exception(std::current_exception());
        return -1;
    }
}

template <auto Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return run_object_entry([&] { return Body(self, args, nargsf, kwnames); });
}

template <auto Body>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) {
    return run_object_entry([&] { return Body(self); });
}

template <auto Body>
PyObject* new_entry(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    return run_object_entry([&] { return Body(subtype, args, kwargs); });
}

template <auto Body>
PyObject* getter_entry(PyObject* self, void* /*closure*/) {
    return run_object_entry([&] { return Body(self); });
}

template <auto Body>
PyObject* richcompare_entry(PyObject* self, PyObject* other, int op) {
    return run_object_entry([&] { return Body(self, other, op); });
}

template <auto Body>
Py_ssize_t length_entry(PyObject* self) {
    return run_size_entry([&] { return Body(self); });
}

// Method-table entries.
template <class Function>
inline PyCFunction as_cfunction(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

template <auto Body>
PyMethodDef fastcall_method(const char* name, const char* doc) {
    return {name, as_cfunction(&fastcall_entry<Body>), METH_FASTCALL | METH_KEYWORDS, doc};
}
template <auto Body>
PyMethodDef class_method(const char* name, const char* doc) {
    return {name, as_cfunction(&fastcall_entry<Body>), METH_FASTCALL | METH_KEYWORDS | METH_CLASS, doc};
}
template <auto Body>
PyMethodDef noargs_method(const char* name, const char* doc) {
    return {name, as_cfunction(&noargs_entry<Body>), METH_NOARGS, doc};
}
inline PyMethodDef method_table_end() { return {nullptr, nullptr, 0, nullptr}; }

template <auto Body>
PyGetSetDef getter(const char* name) {
    return {name, &getter_entry<Body>, nullptr, nullptr, nullptr};
}
inline PyGetSetDef getset_table_end() { return {nullptr, nullptr, nullptr, nullptr, nullptr}; }

}  // namespace morvek::py
