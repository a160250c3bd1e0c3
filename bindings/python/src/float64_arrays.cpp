/*
 * Helpers over NumPy arrays: the ndarray check, float64 dtype equivalence, the TypeError for other
 * objects, and memory_of, which finds the byte range covered by the elements of an array's first
 * dimension.
 */
#include "float64_arrays.hpp"

#include <string>
#include <utility>

#include "errors.hpp"
#include "refs.hpp"

namespace morvek::py {
namespace {

std::string qualified_type_name(PyObject* object) {
    // check turns a null name into a thrown Python error.
    OwnedRef name = check(PyType_GetQualName(Py_TYPE(object)));
    const char* utf8 = PyUnicode_AsUTF8(name.get());
    if (utf8 == nullptr) throw_python_error();
    return utf8;
}

}  // namespace

bool is_ndarray_subtype(PyObject* object) { return PyArray_Check(object); }

bool is_float64_equivalent(PyArray_Descr* descr) { return PyArray_EquivTypes(descr, float64_descriptor); }

void raise_not_an_ndarray(PyObject* object) {
    // Built by appending: g++ 12 at -O3 takes "'" + name for a copy that may overlap (-Wrestrict).
    std::string message = "'";
    message += qualified_type_name(object);
    message += "' object is not an instance of 'ndarray'";
    raise_type_error(std::move(message));
}

// A negative stride reaches below the data pointer.
ArrayMemory memory_of(PyObject* object) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const auto data = reinterpret_cast<std::uintptr_t>(PyArray_DATA(array));
    const npy_intp length = PyArray_DIM(array, 0);
    const npy_intp stride = PyArray_STRIDE(array, 0);
    // For a contiguous array the range is simply length × 8 bytes from data; a length of 0 yields
    // an empty range.
    if (stride == sizeof(double)) [[likely]] {
        return ArrayMemory::of(object, data, data + static_cast<std::uintptr_t>(length) * sizeof(double));
    }
    if (length == 0) return ArrayMemory::of(object, data, data);
    // For example, length 4 with stride -8 from D gives extent -24 and the range [D-24, D+8);
    // stride 16 with length 3 gives [D, D+40).
    const auto extent = static_cast<std::intptr_t>(stride) * (length - 1);
    const auto low = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(data) + (extent < 0 ? extent : 0));
    const auto high = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(data) + (extent > 0 ? extent : 0));
    return ArrayMemory::of(object, low, high + sizeof(double));  // the elements are float64
}

}  // namespace morvek::py
