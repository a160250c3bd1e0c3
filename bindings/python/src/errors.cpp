#include "errors.hpp"

#include <atomic>
#include <string>

#include "compat.hpp"

namespace morvek::py {
namespace {

// The text of the raised exception (cleared), for internal-failure messages.
std::string take_error_text() {
    PyObject* raised = compat::fetch_raised_exception();
    if (raised == nullptr) return "no Python error was set";
    std::string text;
    if (PyObject* str = PyObject_Str(raised)) {
        if (const char* utf8 = PyUnicode_AsUTF8(str)) text = utf8;
        Py_DECREF(str);
    }
    PyErr_Clear();
    Py_DECREF(raised);
    return text;
}

// One process-wide exception type, created on first use. Several threads may race to create it; one wins and
// the others drop their copy, so every caller sees the same type.
PyObject* exception_type(std::atomic<PyObject*>& cell, const char* qualified_name, PyObject* (*base)()) {
    if (PyObject* existing = cell.load(std::memory_order_acquire)) return existing;
    PyObject* base_type = base();
    PyObject* created = PyErr_NewExceptionWithDoc(qualified_name, nullptr, base_type, nullptr);
    if (created == nullptr) {
        throw InternalFailure("Failed to initialize new exception type.: " + take_error_text());
    }
    PyObject* expected = nullptr;
    if (!cell.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
        Py_DECREF(created);
        return expected;
    }
    return created;
}

std::atomic<PyObject*> morvek_error_cell{nullptr};
std::atomic<PyObject*> model_error_cell{nullptr};
std::atomic<PyObject*> solver_error_cell{nullptr};
std::atomic<PyObject*> panic_error_cell{nullptr};
std::atomic<PyObject*> native_failure_cell{nullptr};

PyObject* runtime_error_base() { return PyExc_RuntimeError; }
PyObject* base_exception_base() { return PyExc_BaseException; }

constexpr const char* kNativeFailureText = "native failure in morvek";

void raise_native_failure(const char* text) noexcept {
    try {
        PyObject* type = native_failure_type();
        PyObject* message = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::char_traits<char>::length(text)), "replace");
        if (message == nullptr) return;
        PyErr_SetObject(type, message);
        Py_DECREF(message);
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, text);
    }
}

}  // namespace

PyObject* morvek_error_type() { return exception_type(morvek_error_cell, "_morvek.MorvekError", runtime_error_base); }
PyObject* model_error_type() { return exception_type(model_error_cell, "_morvek.ModelError", morvek_error_type); }
PyObject* solver_error_type() { return exception_type(solver_error_cell, "_morvek.SolverError", morvek_error_type); }
PyObject* panic_error_type() { return exception_type(panic_error_cell, "_morvek.PanicError", morvek_error_type); }
PyObject* native_failure_type() {
    return exception_type(native_failure_cell, "_morvek.NativeFailure", base_exception_base);
}

void PendingError::raise() const noexcept {
    try {
        PyObject* type = nullptr;
        switch (class_) {
            case ErrorClass::TypeError: type = PyExc_TypeError; break;
            case ErrorClass::ValueError: type = PyExc_ValueError; break;
            case ErrorClass::RuntimeError: type = PyExc_RuntimeError; break;
            case ErrorClass::ModelError: type = model_error_type(); break;
            case ErrorClass::SolverError: type = solver_error_type(); break;
            case ErrorClass::PanicError: type = panic_error_type(); break;
        }
        const char* text = message();
        PyObject* value = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::char_traits<char>::length(text)), "replace");
        if (value == nullptr) return;
        PyErr_SetObject(type, value);
        Py_DECREF(value);
    } catch (...) {
        raise_captured_exception(std::current_exception());
    }
}

PendingError engine_error_to_pyerr(EngineError error) {
    ErrorClass cls = ErrorClass::ValueError;
    switch (error.kind()) {
        case ErrorKind::Urdf:
        case ErrorKind::InvalidModel:
        case ErrorKind::UnsupportedJointType:
        case ErrorKind::InvalidJointAxis:
            cls = ErrorClass::ModelError;
            break;
        case ErrorKind::WrongSliceLength:
        case ErrorKind::NonFiniteInput:
        case ErrorKind::UnknownLink:
        case ErrorKind::InvalidLinkId:
        case ErrorKind::InvalidBaseState:
        case ErrorKind::InvalidIkOptions:
        case ErrorKind::NonFiniteIkInput:
            cls = ErrorClass::ValueError;
            break;
        case ErrorKind::NumericalFailure:
        case ErrorKind::IkNumericalFailure:
        case ErrorKind::IkJointLimitViolation:
        case ErrorKind::IkNotConverged:
        case ErrorKind::ForwardDynamicsSingularJointInertia:
        case ErrorKind::ForwardDynamicsSingularBaseInertia:
        case ErrorKind::ForwardDynamicsIllConditionedBaseInertia:
            cls = ErrorClass::SolverError;
            break;
    }
    return PendingError(cls, error.message());
}

PendingError internal_failure_to_pyerr(const InternalFailure& failure) {
    if (failure.text()) return panic_error_args(*failure.text());
    return panic_error_static_args("native morvek panic");
}

PendingError internal_failure_to_pyerr(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const InternalFailure& f) {
        return internal_failure_to_pyerr(f);
    } catch (const std::exception& e) {
        return panic_error_args(e.what());
    } catch (...) {
        return panic_error_static_args("native morvek panic");
    }
}

PendingError downcast_error(PyObject* object, const char* expected_class) {
    if (object == Py_None) return {ErrorClass::TypeError, std::string("'None' is not an instance of '") + expected_class + "'"};
    std::string type_name = "?";
    if (PyObject* qualname = PyType_GetQualName(Py_TYPE(object))) {
        if (const char* utf8 = PyUnicode_AsUTF8(qualname)) {
            type_name = utf8;
        } else {
            PyErr_Clear();
        }
        Py_DECREF(qualname);
    } else {
        PyErr_Clear();
    }
    return {ErrorClass::TypeError, "'" + type_name + "' object is not an instance of '" + expected_class + "'"};
}

void add_argument_note(const char* name) noexcept {
    PyObject* raised = compat::fetch_raised_exception();
    if (raised == nullptr) return;
    PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
    if (note == nullptr) {
        Py_DECREF(raised);
        return;
    }
    const int status = compat::add_note(raised, note);
    Py_DECREF(note);
    if (status < 0) {
        Py_DECREF(raised);  // the failure of add_note is what stays raised
        return;
    }
    compat::restore_raised_exception(raised);
}

void raise_captured_exception(std::exception_ptr failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const PythonErrorAlreadySet&) {
        if (PyErr_Occurred() == nullptr) {
            PyErr_SetString(PyExc_SystemError, "morvek: an error was reported but none was set");
        }
    } catch (const PythonException& e) {
        e.error.raise();
    } catch (const InternalFailure& f) {
        raise_native_failure(f.text() ? f.text()->c_str() : kNativeFailureText);
    } catch (const std::exception& e) {
        raise_native_failure(e.what());
    } catch (...) {
        raise_native_failure(kNativeFailureText);
    }
}

}  // namespace morvek::py
