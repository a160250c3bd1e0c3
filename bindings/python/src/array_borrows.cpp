#include "array_borrows.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace morvek::py {
namespace {

constexpr unsigned kGranuleShift = 12;  // 4 KiB
constexpr std::size_t kShardCount = 256;
constexpr std::size_t kWords = kShardCount / 64;

struct Borrow {
    ArrayMemory memory;
};

bool overlap(const ArrayMemory& a, const ArrayMemory& b) {
    if (a.object == b.object) return true;
    if (a.begin == a.end || b.begin == b.end) return false;
    return a.begin < b.end && b.begin < a.end;
}

// A lock held for a handful of comparisons: spinning is cheaper than sleeping, and yielding after a while
// keeps a preempted holder from being starved.
class SpinLock {
public:
    void lock() noexcept {
        if (!locked_.exchange(true, std::memory_order_acquire)) [[likely]] return;
        for (unsigned spins = 0;;) {
            while (locked_.load(std::memory_order_relaxed)) {
                if (++spins > 64) std::this_thread::yield();
            }
            if (!locked_.exchange(true, std::memory_order_acquire)) return;
        }
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

// Shared and exclusive borrows are kept apart: a shared borrow only has to look at the exclusive ones.
struct alignas(64) Shard {
    Shard() {
        shared.reserve(16);
        exclusive.reserve(4);
    }
    SpinLock lock;
    std::vector<Borrow> shared;
    std::vector<Borrow> exclusive;
};

// Never destroyed: daemon threads may still release borrows while the process exits.
Shard* const shards = new Shard[kShardCount];

struct Granules {
    std::uintptr_t first;
    std::uintptr_t last;
};

Granules granules_of(const ArrayMemory& memory) {
    const std::uintptr_t first = memory.begin >> kGranuleShift;
    return {first, memory.end > memory.begin ? (memory.end - 1) >> kGranuleShift : first};
}

// The shards of the granules a memory's bytes lie in (all shards once it spans as many granules).
template <class F>
void for_each_shard(const ArrayMemory& memory, F&& visit) {
    const Granules g = granules_of(memory);
    if (g.first == g.last) [[likely]] {
        visit(shards[g.first % kShardCount]);
        return;
    }
    if (g.last - g.first + 1 >= kShardCount) {
        for (std::size_t shard = 0; shard < kShardCount; ++shard) visit(shards[shard]);
        return;
    }
    for (std::uintptr_t granule = g.first; granule <= g.last; ++granule) visit(shards[granule % kShardCount]);
}

// The shards a call's memories touch, locked together in ascending order (so two callers never wait on each
// other in a cycle) and unlocked when the set goes out of scope: the general case, for memories spanning
// several granules.
class LockedShards {
public:
    explicit LockedShards(std::span<const ArrayMemory> memories) noexcept {
        for (const ArrayMemory& memory : memories) {
            for_each_shard(memory, [&](Shard& shard) {
                const auto index = static_cast<std::size_t>(&shard - shards);
                words_[index / 64] |= std::uint64_t{1} << (index % 64);
            });
        }
        visit([](Shard& shard) { shard.lock.lock(); });
    }
    LockedShards(const LockedShards&) = delete;
    LockedShards& operator=(const LockedShards&) = delete;
    ~LockedShards() {
        visit([](Shard& shard) { shard.lock.unlock(); });
    }

private:
    template <class F>
    void visit(F&& f) const noexcept {
        for (std::size_t w = 0; w < kWords; ++w) {
            for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
                f(shards[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))]);
            }
        }
    }

    std::array<std::uint64_t, kWords> words_{};
};

bool any_overlap(const std::vector<Borrow>& borrows, const ArrayMemory& memory) {
    for (const Borrow& borrow : borrows) {
        if (overlap(borrow.memory, memory)) return true;
    }
    return false;
}

void remove_from(std::vector<Borrow>& borrows, const ArrayMemory& memory) noexcept {
    for (std::size_t i = borrows.size(); i-- > 0;) {
        const ArrayMemory& entry = borrows[i].memory;
        if (entry.object == memory.object && entry.begin == memory.begin && entry.end == memory.end) {
            borrows[i] = borrows.back();
            borrows.pop_back();
            return;
        }
    }
}

}  // namespace

// Memories of one granule each, the common case: their shard indices, computed once, and the distinct ones
// sorted for locking. Empty when any memory spans more than one granule (or there are too many).
class NarrowShards {
public:
    static constexpr std::size_t kMax = 6;

    explicit NarrowShards(std::span<const ArrayMemory> memories) noexcept {
        if (memories.size() > kMax) return;
        for (std::size_t i = 0; i < memories.size(); ++i) {
            const Granules g = granules_of(memories[i]);
            if (g.first != g.last) return;
            of_[i] = static_cast<std::uint16_t>(g.first % kShardCount);
            std::size_t at = distinct_;
            while (at > 0 && sorted_[at - 1] > of_[i]) --at;
            if (at > 0 && sorted_[at - 1] == of_[i]) continue;
            for (std::size_t j = distinct_; j > at; --j) sorted_[j] = sorted_[j - 1];
            sorted_[at] = of_[i];
            ++distinct_;
        }
        narrow_ = true;
    }
    bool narrow() const { return narrow_; }
    Shard& of(std::size_t i) const { return shards[of_[i]]; }
    void lock() const noexcept {
        for (std::size_t i = 0; i < distinct_; ++i) shards[sorted_[i]].lock.lock();
    }
    void unlock() const noexcept {
        for (std::size_t i = 0; i < distinct_; ++i) shards[sorted_[i]].lock.unlock();
    }

private:
    std::array<std::uint16_t, kMax> of_;
    std::array<std::uint16_t, kMax> sorted_;
    std::size_t distinct_ = 0;
    bool narrow_ = false;
};

// Two overlapping borrows always share a granule, so a memory's own shards hold every borrow it can meet.
// A borrow spanning several granules is entered in each of their shards.
bool try_shared_borrows(std::span<const ArrayMemory> arrays) {
    if (arrays.empty()) return true;
    const NarrowShards narrow(arrays);
    if (narrow.narrow()) [[likely]] {
        narrow.lock();
        bool refused = false;
        for (std::size_t i = 0; i < arrays.size(); ++i) refused = refused || any_overlap(narrow.of(i).exclusive, arrays[i]);
        if (!refused) {
            for (std::size_t i = 0; i < arrays.size(); ++i) narrow.of(i).shared.push_back({arrays[i]});
        }
        narrow.unlock();
        return !refused;
    }
    LockedShards locked(arrays);
    for (const ArrayMemory& memory : arrays) {
        bool refused = false;
        for_each_shard(memory, [&](const Shard& shard) { refused = refused || any_overlap(shard.exclusive, memory); });
        if (refused) return false;
    }
    for (const ArrayMemory& memory : arrays) {
        for_each_shard(memory, [&](Shard& shard) { shard.shared.push_back({memory}); });
    }
    return true;
}

void release_shared_borrows(std::span<const ArrayMemory> arrays) noexcept {
    if (arrays.empty()) return;
    const NarrowShards narrow(arrays);
    if (narrow.narrow()) [[likely]] {
        narrow.lock();
        for (std::size_t i = 0; i < arrays.size(); ++i) remove_from(narrow.of(i).shared, arrays[i]);
        narrow.unlock();
        return;
    }
    LockedShards locked(arrays);
    for (const ArrayMemory& memory : arrays) {
        for_each_shard(memory, [&](Shard& shard) { remove_from(shard.shared, memory); });
    }
}

ExclusiveArrayBorrow try_exclusive_borrow(const ArrayMemory& memory, bool writeable) {
    if (!writeable) return ExclusiveArrayBorrow::NotWriteable;
    const Granules g = granules_of(memory);
    if (g.first == g.last) [[likely]] {
        Shard& shard = shards[g.first % kShardCount];
        shard.lock.lock();
        const bool refused = any_overlap(shard.exclusive, memory) || any_overlap(shard.shared, memory);
        if (!refused) shard.exclusive.push_back({memory});
        shard.lock.unlock();
        return refused ? ExclusiveArrayBorrow::AlreadyBorrowed : ExclusiveArrayBorrow::Granted;
    }
    LockedShards locked({&memory, 1});
    bool refused = false;
    for_each_shard(memory, [&](const Shard& shard) {
        refused = refused || any_overlap(shard.exclusive, memory) || any_overlap(shard.shared, memory);
    });
    if (refused) return ExclusiveArrayBorrow::AlreadyBorrowed;
    for_each_shard(memory, [&](Shard& shard) { shard.exclusive.push_back({memory}); });
    return ExclusiveArrayBorrow::Granted;
}

void release_exclusive_borrow(const ArrayMemory& memory) noexcept {
    const Granules g = granules_of(memory);
    if (g.first == g.last) [[likely]] {
        Shard& shard = shards[g.first % kShardCount];
        shard.lock.lock();
        remove_from(shard.exclusive, memory);
        shard.lock.unlock();
        return;
    }
    LockedShards locked({&memory, 1});
    for_each_shard(memory, [&](Shard& shard) { remove_from(shard.exclusive, memory); });
}

}  // namespace morvek::py
