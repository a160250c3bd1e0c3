// Process-wide record of which NumPy array memory is in use by running computations.
//
// A computation holds a shared borrow of every array it reads and an exclusive borrow of the array it
// writes. A shared borrow is refused while an exclusive borrow of overlapping memory exists; an exclusive
// borrow is refused for a read-only array, and while any other borrow of overlapping memory exists. Two
// borrows overlap when they name the same array object, or when the byte ranges spanned by their elements
// intersect (a conservative test: views that interleave without sharing an element still conflict).
// Safe to use from several threads at once; it never calls into the interpreter.
#pragma once

#include <cstdint>

namespace morvek::py {

// The memory an array's elements span: bytes [begin, end), empty when begin == end. `object` identifies
// the array itself, so an array always conflicts with itself, even when it has no elements.
struct ArrayMemory {
    const void* object = nullptr;
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

enum class ExclusiveArrayBorrow : std::uint8_t { Granted, NotWriteable, AlreadyBorrowed };

// Shared borrows of one array nest; each successful call needs one release_shared_borrow.
bool try_shared_borrow(const ArrayMemory& memory);
void release_shared_borrow(const ArrayMemory& memory);

ExclusiveArrayBorrow try_exclusive_borrow(const ArrayMemory& memory, bool writeable);
void release_exclusive_borrow(const ArrayMemory& memory);

}  // namespace morvek::py
