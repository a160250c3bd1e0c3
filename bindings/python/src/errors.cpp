/*
 * Creates the module's exception types on first use and turns deferred errors, engine errors and
 * caught C++ exceptions into raised Python exceptions. Each public type getter calls
 * exception_type with a getter for its base, so asking for ModelError first creates MorvekError,
 * which in turn rests on RuntimeError. PendingError::raise maps its class to a type and sets the
 * message through set_exception, while raise_captured_exception sorts a caught exception by its
 * dynamic type at the module boundary. The remaining helpers attach argument notes to the raised
 * exception, take its text, or drop only ordinary failures.
 */
#include "errors.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "compat.hpp"

namespace morvek::py {
namespace {

// One process-wide exception type, created on first use. Several threads may race to create it; one wins and
// the others drop their copy, so every caller sees the same type.
PyObject* exception_type(std::atomic<PyObject*>& cell, const char* qualified_name, PyObject* (*base)()) {
    // The acquire load pairs with the acq_rel exchange below, so a thread that sees a stored
    // pointer also sees the finished type object.
    if (PyObject* existing = cell.load(std::memory_order_acquire)) return existing;
    PyObject* base_type = base();
    // base() may itself create a type, and may throw InternalFailure, before this type is made;
    // base_type is borrowed.
    OwnedRef created = OwnedRef::steal_nullable(PyErr_NewExceptionWithDoc(qualified_name, nullptr, base_type, nullptr));
    if (!created) {
        // take_raised_text clears the interpreter's error, so from here on only the
        // InternalFailure carries that text.
        throw InternalFailure("Failed to initialize new exception type.: " +
                              take_raised_text().value_or("no Python error was set"));
    }
    PyObject* expected = nullptr;
    // On a lost race `expected` holds the winner's type, and `created` is released by its
    // OwnedRef, dropping this thread's copy.
    if (!cell.compare_exchange_strong(expected, created.get(), std::memory_order_acq_rel)) return expected;
    return created.release();  // the cell's, for the whole process
}

// The cells start null and no code shown ever resets them, so a type once stored stays for the
// process.
std::atomic<PyObject*> morvek_error_cell{nullptr};
std::atomic<PyObject*> model_error_cell{nullptr};
std::atomic<PyObject*> solver_error_cell{nullptr};
std::atomic<PyObject*> panic_error_cell{nullptr};
std::atomic<PyObject*> native_failure_cell{nullptr};

PyObject* runtime_error_base() { return PyExc_RuntimeError; }
PyObject* base_exception_base() { return PyExc_BaseException; }

// Used whenever a failure carries no text of its own.
constexpr const char* kNativeFailureText = "native failure in morvek";

// Raises an exception of `type` whose one argument is `text` (UTF-8, bad bytes replaced); if the text cannot
// be made a string, that error is raised instead.
void set_exception(PyObject* type, const char* text) noexcept {
    // `text` must not be null, because its length is taken with char_traits.
    const auto length = static_cast<Py_ssize_t>(std::char_traits<char>::length(text));
    OwnedRef message = OwnedRef::steal_nullable(PyUnicode_DecodeUTF8(text, length, "replace"));
    // If decoding fails, the error set by that failure (for example MemoryError) is the one left
    // raised.
    if (message) PyErr_SetObject(type, message.get());
}

void raise_native_failure(const char* text) noexcept {
    try {
        // native_failure_type can throw InternalFailure when the type cannot be created; the catch
        // then falls back to SystemError with the same text.
        set_exception(native_failure_type(), text);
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
        // Each of the six classes picks a type; the module's own types are fetched through their
        // getters, which may throw.
        switch (class_) {
            case ErrorClass::TypeError: type = PyExc_TypeError; break;
            case ErrorClass::ValueError: type = PyExc_ValueError; break;
            case ErrorClass::RuntimeError: type = PyExc_RuntimeError; break;
            case ErrorClass::ModelError: type = model_error_type(); break;
            case ErrorClass::SolverError: type = solver_error_type(); break;
            case ErrorClass::PanicError: type = panic_error_type(); break;
        }
        set_exception(type, message());
    } catch (...) {
        // A type that could not be created reaches raise_captured_exception as an InternalFailure
        // and is raised as the native failure.
        raise_captured_exception(std::current_exception());
    }
}

PendingError engine_error_to_pyerr(EngineError error) {
    // cls starts as ValueError and keeps that value for any kind the switch does not name.
    ErrorClass cls = ErrorClass::ValueError;
    // For example, ForwardDynamicsSingularJointInertia becomes SolverError, a subclass of
    // MorvekError, while WrongSliceLength becomes the built-in ValueError.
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
        // The exception_ptr is rethrown so that catch clauses can match its dynamic type;
        // InternalFailure is tried first so that its optional text is used.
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
    // None gets its own wording, without a type name.
    if (object == Py_None) return {ErrorClass::TypeError, std::string("'None' is not an instance of '") + expected_class + "'"};
    std::string type_name = "?";
    OwnedRef qualname = OwnedRef::steal_nullable(PyType_GetQualName(Py_TYPE(object)));
    // If the qualified name cannot be obtained or encoded, that error is cleared and "?" is used,
    // so building the TypeError never leaves another error set; a list passed for a Robot gives
    // "'list' object is not an instance of 'Robot'".
    if (const char* utf8 = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr) {
        type_name = utf8;
    } else {
        PyErr_Clear();
    }
    return {ErrorClass::TypeError, "'" + type_name + "' object is not an instance of '" + expected_class + "'"};
}

void add_argument_note(const char* name) noexcept {
    // Fetching takes the exception out of the indicator; it is put back only after the note has
    // been added.
    OwnedRef raised = compat::fetch_raised_exception();
    if (!raised) return;
    OwnedRef note = OwnedRef::steal_nullable(PyUnicode_FromFormat("while processing '%s'", name));
    // If the note cannot be made or added, that failure is what stays raised.
    if (!note || !compat::add_note(raised.get(), note.get())) return;
    compat::restore_raised_exception(std::move(raised));
}

std::optional<std::string> take_raised_text() {
    OwnedRef raised = compat::fetch_raised_exception();
    if (!raised) return std::nullopt;
    std::string text;
    // Any error from str() or from UTF-8 encoding is cleared below, and the text is then left
    // empty.
    OwnedRef str = OwnedRef::steal_nullable(PyObject_Str(raised.get()));
    if (const char* utf8 = str ? PyUnicode_AsUTF8(str.get()) : nullptr) text = utf8;
    PyErr_Clear();
    return text;
}

void discard_ordinary_failure() {
    // MemoryError is an Exception subclass, hence the second test; KeyboardInterrupt and
    // SystemExit are not, so they fail the first test.
    const bool ordinary = PyErr_ExceptionMatches(PyExc_Exception) != 0 && PyErr_ExceptionMatches(PyExc_MemoryError) == 0;
    if (!ordinary) throw_python_error();
    PyErr_Clear();
}

// The order of the catches matters: PythonException and std::bad_alloc both derive from
// std::exception, so they must be caught before the generic std::exception clause.
void raise_captured_exception(std::exception_ptr failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const PythonErrorAlreadySet&) {
        // Guards against a PythonErrorAlreadySet thrown with no error set, which would otherwise
        // return the error indicator with nothing raised.
        if (PyErr_Occurred() == nullptr) {
            PyErr_SetString(PyExc_SystemError, "morvek: an error was reported but none was set");
        }
    } catch (const PythonException& e) {
        e.error.raise();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const InternalFailure& f) {
        raise_native_failure(f.text() ? f.text()->c_str() : kNativeFailureText);
    } catch (const std::exception& e) {
        raise_native_failure(e.what());
    } catch (...) {
        raise_native_failure(kNativeFailureText);
    }
}

}  // namespace morvek::py
