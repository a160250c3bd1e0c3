// The length a sequence claims, for the first allocation of a copy that is then grown item by item.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>

namespace morvek::py {

// What to reserve for the items of `sequence`: its length, at most kMaxReserved items, since __len__ may
// claim anything (2**40, sys.maxsize) and only iteration tells how many items there are; 0 when the length
// fails, whose error is cleared.
inline std::size_t reservation_for(PyObject* sequence) noexcept {
    constexpr Py_ssize_t kMaxReserved = 1024;
    const Py_ssize_t claimed = PySequence_Size(sequence);
    if (claimed < 0) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<std::size_t>(std::min(claimed, kMaxReserved));
}

}  // namespace morvek::py
