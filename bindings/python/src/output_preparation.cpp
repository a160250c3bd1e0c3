#include "output_preparation.hpp"

#include <string>

#include "compat.hpp"
#include "errors.hpp"
#include "numpy.hpp"

namespace morvek::py {

void create_output(PreparedOutput& prepared, std::uint64_t length) {
    npy_intp dims[1] = {static_cast<npy_intp>(length)};
    Py_INCREF(float64_descriptor);  // stolen by PyArray_NewFromDescr
    // No strides given: NumPy then sets the contiguity flags as it fills them in, where given strides would
    // make it work the flags out again from them.
    PyObject* created = PyArray_NewFromDescr(&PyArray_Type, float64_descriptor, 1, dims, nullptr, nullptr, 0, nullptr);
    if (created == nullptr) [[unlikely]] {
        prepared.failure = compat::fetch_raised_exception();
        return;
    }
    prepared.array = OwnedRef::steal(created);
    if (length != 0) {
        prepared.view = {static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(created))),
                         static_cast<std::size_t>(length)};
    }
}

void raise_failed_output(PreparedOutput& prepared) {
    // NumPy returned no array and set no error
    if (!prepared.failure) throw InternalFailure("PyObject pointer is null");
    compat::restore_raised_exception(std::move(prepared.failure));
    throw_python_error();
}

void prepare_given_output(PreparedOutput& prepared, OwnedRef& given, std::uint64_t length, CallBorrows& borrows) {
    prepared.array = std::move(given);
    // The output is one-dimensional (extract_output_array checked it), so its length is its only dimension.
    auto* array = reinterpret_cast<PyArrayObject*>(prepared.array.get());
    const auto size = static_cast<std::uint64_t>(PyArray_DIM(array, 0));
    if (size != length) raise_value_error("out must contain exactly " + std::to_string(length) + " elements");
    switch (borrows.try_exclusive(memory_of(prepared.array.get()), PyArray_ISWRITEABLE(array))) {
        case ExclusiveArrayBorrow::Granted: break;
        case ExclusiveArrayBorrow::NotWriteable: raise_value_error("The given array is not writeable");
        case ExclusiveArrayBorrow::AlreadyBorrowed: raise_value_error("The given array is already borrowed");
    }
    if (size == 0) {
        prepared.view = {};
        return;
    }
    if (!readable_in_place(array)) {
        borrows.release_exclusive();
        raise_value_error("out must be a contiguous float64 array");
    }
    prepared.view = {static_cast<double*>(PyArray_DATA(array)), static_cast<std::size_t>(size)};
}

}  // namespace morvek::py
