// Process-wide record of which NumPy array memory is in use by running computations.
//
// A computation holds a shared borrow of every array it reads in place and an exclusive borrow of the array
// it writes. A shared borrow is refused while an exclusive borrow of overlapping memory exists; an exclusive
// borrow is refused for a read-only array, and while any other borrow of overlapping memory exists. Two
// borrows overlap when they name the same array object, or when the byte ranges spanned by their elements
// intersect (a conservative test: views that interleave without sharing an element still conflict).
//
// Its callers are attached to the interpreter. With a global interpreter lock that lock alone keeps them
// apart, and the record is one table for the process. Without one, the record is split by address into
// independent shards, each with its own small lock on its own cache line: a borrow touches only the shards
// of the 4 KiB granules its bytes lie in (hashed over 1024 shards), so calls on different arrays do not meet
// on any shared lock or counter, while two borrows whose bytes intersect always share a granule and so meet
// in its shard. A refused borrow fails at once; the locks are held only while a shard's few entries are
// compared. It never calls into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>  // only for Py_GIL_DISABLED: the record never calls into the interpreter

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace morvek::py {

// The memory an array's elements span: bytes [begin, end), empty when begin == end. `object` identifies
// the array itself, so an array always conflicts with itself, even when it has no elements.
// Trivial, so that arrays of them need no clearing: made by of().
struct ArrayMemory {
    const void* object;
    std::uintptr_t begin;
    std::uintptr_t end;
    // The registry's shard when all the bytes lie in one of its granules (the common case), else kWide.
    std::uint32_t shard;
    // Where the registry entered the borrow within its shard, set by a successful borrow.
    std::uint32_t slot;

    static constexpr unsigned kGranuleShift = 12;  // 4 KiB
    static constexpr unsigned kShardBits = 10;
    static constexpr std::uint32_t kShardCount = 1u << kShardBits;
    static constexpr std::uint32_t kWide = ~std::uint32_t{0};
    static constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};

    // Granules are spread over the shards by a multiplicative hash: the heaps of different threads start
    // at equally aligned addresses, so the low bits of a granule's number alone would put every thread's
    // first arrays into the same shard.
    static constexpr std::uint32_t shard_of_granule(std::uintptr_t granule) {
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(granule) * 0x9E3779B97F4A7C15ull) >>
                                          (64 - kShardBits));
    }

    static ArrayMemory of(const void* object, std::uintptr_t begin, std::uintptr_t end) {
#ifdef Py_GIL_DISABLED
        const std::uintptr_t first = begin >> kGranuleShift;
        const std::uintptr_t last = end > begin ? (end - 1) >> kGranuleShift : first;
        return {object, begin, end, first == last ? shard_of_granule(first) : kWide, kNoSlot};
#else
        return {object, begin, end, 0, kNoSlot};  // the record is not sharded
#endif
    }
};

enum class ExclusiveArrayBorrow : std::uint8_t { Granted, NotWriteable, AlreadyBorrowed };

// The borrows of one computation call: the arrays it reads in place, shared, all taken together by
// try_share (all are granted, or none is taken: false when one of them overlaps an exclusive borrow), then at
// most one exclusive borrow of the array it writes. release_exclusive ends the exclusive borrow; release ends
// every borrow still held (it is also what the destructor does). abandon() forgets the borrows without
// touching the record, for a thread that the interpreter ends while it re-attaches (at interpreter exit):
// they stay in place.
class CallBorrows {
public:
    static constexpr std::size_t kMaxInputs = 4;
    using Inputs = std::array<ArrayMemory, kMaxInputs>;

    CallBorrows() = default;
    CallBorrows(const CallBorrows&) = delete;
    CallBorrows& operator=(const CallBorrows&) = delete;
    ~CallBorrows() { release(); }

    // Where the caller writes the memory of the arrays to share-borrow, before try_share takes the first
    // `count` of them.
    Inputs& staged_inputs();
    bool try_share(std::size_t count);
    ExclusiveArrayBorrow try_exclusive(const ArrayMemory& output, bool writeable);
    void release_exclusive() noexcept;
    void release() noexcept;
    void abandon() noexcept;

private:
#ifdef Py_GIL_DISABLED
    Inputs inputs_;
    std::size_t input_count_ = 0;
    ArrayMemory output_;
    bool entered_ = false;    // the inputs are share-borrowed
    bool exclusive_ = false;  // output_ is exclusively borrowed
#else
    // With a global interpreter lock: this call's entry in the record (see array_borrows.cpp).
public:
    struct Entry;

private:
    Entry* entry_ = nullptr;
#endif
};

}  // namespace morvek::py
