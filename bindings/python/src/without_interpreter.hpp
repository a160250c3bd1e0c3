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

#include <type_traits>
#include <utility>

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

}  // namespace morvek::py
