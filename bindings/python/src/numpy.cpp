// The one file that owns NumPy's C API table.
#define MORVEK_NUMPY_API_OWNER
#include "numpy.hpp"

#include <optional>
#include <string>

#include "errors.hpp"
#include "robot/errors.hpp"

namespace morvek::py {

PyArray_Descr* float64_descriptor = nullptr;

void import_numpy_api() {
    if (float64_descriptor != nullptr) return;
    // NumPy's own import: reads the `_ARRAY_API` capsule of its multiarray module (numpy._core from NumPy 2 on,
    // numpy.core before) and refuses an incompatible NumPy with its version-mismatch messages.
    if (_import_array() < 0) {
        std::string text = "Failed to access NumPy array API capsule";
        if (std::optional<std::string> reason = take_raised_text()) text += ": " + *reason;
        throw InternalFailure(std::move(text));
    }
    float64_descriptor = PyArray_DescrFromType(NPY_DOUBLE);  // a new reference, kept for the process
    if (float64_descriptor == nullptr) throw InternalFailure("Failed to access NumPy array API capsule: no float64");
}

}  // namespace morvek::py
