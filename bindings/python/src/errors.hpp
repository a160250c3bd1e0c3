// Python exceptions of the module: the four exception types, deferred exceptions, and the one place where
// engine errors and caught internal failures become Python exceptions.
//
// A PendingError is a Python exception not yet created: an exception class and a message (owned or static).
// The Python objects are made only when it is raised. Bodies usually throw it wrapped in PythonException
// (raise_pending); the entry wrappers (entry.hpp) catch it and set it as the call's exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "refs.hpp"
#include "robot/errors.hpp"

namespace morvek::py {

// The exception types, each created once per process on its first use (module exec creates all four) and
// returned as a borrowed reference that lives for the whole process. A type that cannot be
// created is an InternalFailure "Failed to initialize new exception type." followed by the interpreter's error.
PyObject* morvek_error_type();  // _morvek.MorvekError(RuntimeError)
PyObject* model_error_type();   // _morvek.ModelError(MorvekError)
PyObject* solver_error_type();  // _morvek.SolverError(MorvekError)
PyObject* panic_error_type();   // _morvek.PanicError(MorvekError)
// The generic native-failure exception, derived directly from BaseException (not exported by the module).
PyObject* native_failure_type();

// Which class a pending error raises.
enum class ErrorClass { TypeError, ValueError, RuntimeError, ModelError, SolverError, PanicError };

class PendingError {
public:
    PendingError(ErrorClass cls, std::string message) : class_(cls), message_(std::move(message)) {}
    PendingError(ErrorClass cls, const char* static_message) : class_(cls), message_(static_message) {}

    ErrorClass error_class() const { return class_; }
    const char* message() const {
        if (const auto* owned = std::get_if<std::string>(&message_)) return owned->c_str();
        return std::get<const char*>(message_);
    }
    // Creates the exception (one argument: the message) and sets it as the raised exception. Never throws;
    // if the exception type cannot be created, that failure is what gets raised.
    void raise() const noexcept;

private:
    ErrorClass class_;
    std::variant<std::string, const char*> message_;
};

// The C++ carrier of a PendingError through a body; caught by the entry wrappers.
struct PythonException : std::exception {
    explicit PythonException(PendingError e) : error(std::move(e)) {}
    const char* what() const noexcept override { return error.message(); }
    PendingError error;
};

[[noreturn]] inline void raise_pending(PendingError error) { throw PythonException(std::move(error)); }
[[noreturn]] inline void raise_type_error(std::string message) { raise_pending({ErrorClass::TypeError, std::move(message)}); }
[[noreturn]] inline void raise_value_error(std::string message) { raise_pending({ErrorClass::ValueError, std::move(message)}); }
[[noreturn]] inline void raise_runtime_error(std::string message) { raise_pending({ErrorClass::RuntimeError, std::move(message)}); }

// Deferred builders for the module's own exceptions.
inline PendingError panic_error_args(std::string text) { return {ErrorClass::PanicError, std::move(text)}; }
inline PendingError panic_error_static_args(const char* text) { return {ErrorClass::PanicError, text}; }

// The class of an engine error's kind: ModelError, ValueError or SolverError, with EngineError::message().
PendingError engine_error_to_pyerr(EngineError error);
[[noreturn]] inline void raise_engine_error(EngineError error) { raise_pending(engine_error_to_pyerr(std::move(error))); }

// PanicError for a failure caught inside a robot method: its text, or "native morvek panic" without one.
PendingError internal_failure_to_pyerr(const InternalFailure& failure);
// The same for any caught C++ exception: an InternalFailure as above, another std::exception by its what(),
// anything else "native morvek panic".
PendingError internal_failure_to_pyerr(const std::exception_ptr& failure);

// The TypeError of a failed downcast: "'{}' object is not an instance of '{}'" with the qualified name of the
// object's type, or "'None' is not an instance of '{}'" for None.
PendingError downcast_error(PyObject* object, const char* expected_class);
[[noreturn]] inline void raise_downcast_error(PyObject* object, const char* expected_class) {
    raise_pending(downcast_error(object, expected_class));
}

// Sets the Python error for a C++ exception caught at the module boundary: PythonErrorAlreadySet keeps the
// error that is set, PythonException raises its PendingError, std::bad_alloc raises MemoryError, and
// InternalFailure and any other exception raise the generic native-failure exception with their text (a fixed
// text when there is none). Used by entry.hpp.
void raise_captured_exception(std::exception_ptr failure) noexcept;

// Adds the note "while processing '{name}'" to the raised exception (the error indicator must be set; it
// stays set). If adding the note itself fails, that failure replaces the original error.
void add_argument_note(const char* name) noexcept;

// The text of the raised exception (its str(), empty when that fails), which is cleared; none when no
// exception is raised. For the texts of internal failures.
std::optional<std::string> take_raised_text();

// A conversion that can go another way when one fails (a sequence's length, its items) drops only an
// ordinary failure, an Exception other than MemoryError: KeyboardInterrupt, SystemExit, MemoryError and any
// other BaseException must reach the caller. Clears the raised exception when it is ordinary; otherwise
// leaves it raised and throws PythonErrorAlreadySet. The error indicator must be set.
void discard_ordinary_failure();

// Runs `convert()`; a Python error it raises (PythonErrorAlreadySet or PythonException), or running out of
// memory (std::bad_alloc, raised as MemoryError), gets the note "while processing '{name}'" and propagates as
// PythonErrorAlreadySet. Other exceptions pass unchanged.
template <class F>
decltype(auto) with_argument_note(const char* name, F&& convert) {
    try {
        return convert();
    } catch (const PythonErrorAlreadySet&) {
        add_argument_note(name);
        throw;
    } catch (const PythonException& e) {
        e.error.raise();
        add_argument_note(name);
        throw_python_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        add_argument_note(name);
        throw_python_error();
    }
}

}  // namespace morvek::py
