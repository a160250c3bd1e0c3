// Process-wide record of which NumPy array memory is in use by running computations.
//
// A computation holds a shared borrow of every array it reads in place and an exclusive borrow of the array
// it writes. A shared borrow is refused while an exclusive borrow of overlapping memory exists; an exclusive
// borrow is refused for a read-only array, and while any other borrow of overlapping memory exists. Two
// borrows overlap when they name the same array object, or when the byte ranges spanned by their elements
// intersect (a conservative test: views that interleave without sharing an element still conflict).
//
// The record is split by address into independent shards, each with its own small lock on its own cache
// line: a borrow touches only the shards of the 4 KiB granules its bytes lie in (hashed over 1024 shards),
// so calls on different
// arrays do not meet on any shared lock or counter, while two borrows whose bytes intersect always share a
// granule and so meet in its shard. A refused borrow fails at once; the locks are held only while a shard's
// few entries are compared. Safe to use from several threads at once; it never calls into the interpreter.
#pragma once

#include <cstdint>
#include <span>

namespace morvek::py {

// The memory an array's elements span: bytes [begin, end), empty when begin == end. `object` identifies
// the array itself, so an array always conflicts with itself, even when it has no elements.
struct ArrayMemory {
    const void* object = nullptr;
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    // The registry's shard when all the bytes lie in one of its granules (the common case), else kWide.
    std::uint32_t shard = 0;
    // Where the registry entered the borrow within its shard, set by a successful borrow.
    std::uint32_t slot = kNoSlot;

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
        const std::uintptr_t first = begin >> kGranuleShift;
        const std::uintptr_t last = end > begin ? (end - 1) >> kGranuleShift : first;
        return {object, begin, end, first == last ? shard_of_granule(first) : kWide, kNoSlot};
    }
};

enum class ExclusiveArrayBorrow : std::uint8_t { Granted, NotWriteable, AlreadyBorrowed };

// Shared borrows of all of a call's inputs, taken together: either all are granted, or none is taken
// (false: one of them overlaps an exclusive borrow). Each granted set needs one release_shared_borrows with
// the same memories. Shared borrows of one array nest.
bool try_shared_borrows(std::span<ArrayMemory> arrays);
void release_shared_borrows(std::span<const ArrayMemory> arrays) noexcept;

ExclusiveArrayBorrow try_exclusive_borrow(ArrayMemory& memory, bool writeable);
void release_exclusive_borrow(const ArrayMemory& memory) noexcept;

}  // namespace morvek::py
