// The length a sequence claims, for the first allocation of a copy that is then grown item by item.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>

#include "errors.hpp"

namespace morvek::py {

// What to reserve for the items of `sequence`: its length, at most kMaxReserved items, since __len__ may
// claim anything (2**40, sys.maxsize) and only iteration tells how many items there are. A length that fails
// in an ordinary way gives 0 (its error is cleared); an interrupt or MemoryError from __len__ propagates
// (discard_ordinary_failure).
inline std::size_t reservation_for(PyObject* sequence) {
    constexpr Py_ssize_t kMaxReserved = 1024;
    const Py_ssize_t claimed = PySequence_Size(sequence);
    if (claimed < 0) {
        discard_ordinary_failure();
        return 0;
    }
    return static_cast<std::size_t>(std::min(claimed, kMaxReserved));
}

}  // namespace morvek::py
