// Running native work with the interpreter released.
//
// While the interpreter is released, the work must not touch any Python object. Re-attaching happens outside
// any destructor: at interpreter exit PyEval_RestoreThread may end the thread (on 3.13 by a forced unwind,
// abi::__forced_unwind), which must not start inside a noexcept frame. Whoever holds Python references across
// the release must then drop them without the C API: the thread has no thread state any more (see
// CallFrame::abandon in call_frame.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <type_traits>
#include <utility>

#include "refs.hpp"

namespace morvek::py {

// Runs `body()` with the interpreter released; re-attaches before returning or propagating.
template <class F>
auto without_interpreter(F&& body) -> decltype(body()) {
    using R = decltype(body());
    PyThreadState* thread = PyEval_SaveThread();
    auto attached_on_failure = [&]() -> R {
        try {
            return body();
        } catch (...) {
            PyEval_RestoreThread(thread);
            throw;
        }
    };
    if constexpr (std::is_void_v<R>) {
        attached_on_failure();
        PyEval_RestoreThread(thread);
    } else {
        R result = attached_on_failure();  // built in place, returned without a copy
        PyEval_RestoreThread(thread);
        return result;
    }
}

// Runs `body(check_signals)`, which returns a value, with the interpreter released, for work that can wait on
// the operating system (a file read). `check_signals()` is for the body to call when a signal interrupted a
// system call, and now and then during long work that no signal interrupts: it re-attaches for the moment it takes to run the interpreter's signal handlers (Python runs
// them only on an attached thread) and detaches again. It returns true when the work may go on, false when a
// handler raised (Ctrl-C's KeyboardInterrupt): the body then gives up, and whatever it returns or throws gives
// way to the handler's exception, which propagates as PythonErrorAlreadySet.
template <class F>
auto without_interpreter_checking_signals(F&& body) {
    PyThreadState* thread = PyEval_SaveThread();
    bool handler_raised = false;
    auto check_signals = [&]() -> bool {
        // At interpreter exit re-attaching may end the thread by a forced unwind, which propagates from here
        // with the thread no longer attached.
        PyEval_RestoreThread(thread);
        handler_raised = PyErr_CheckSignals() != 0;
        thread = PyEval_SaveThread();
        return !handler_raised;
    };
    using R = decltype(body(check_signals));
    auto attached_on_failure = [&]() -> R {
        try {
            return body(check_signals);
        } catch (abi::__forced_unwind&) {
            throw;  // the thread was ended while re-attaching: it has no thread state to go back to
        } catch (...) {
            PyEval_RestoreThread(thread);
            if (handler_raised) throw_python_error();
            throw;
        }
    };
    R result = attached_on_failure();
    PyEval_RestoreThread(thread);
    if (handler_raised) throw_python_error();
    return result;
}

}  // namespace morvek::py
