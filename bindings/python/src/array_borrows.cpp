#include "array_borrows.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace morvek::py {
namespace {

constexpr unsigned kGranuleShift = ArrayMemory::kGranuleShift;
constexpr std::size_t kShardCount = ArrayMemory::kShardCount;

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

bool same(const ArrayMemory& a, const ArrayMemory& b) {
    return a.object == b.object && a.begin == b.begin && a.end == b.end;
}

// The borrows of one kind entered in one shard: a few in place, any more in a vector.
class BorrowList {
public:
    // Entries spill into the vector only while the inline places are all taken.
    bool empty() const { return count_ == 0; }
    [[gnu::always_inline]] bool overlaps(const ArrayMemory& memory) const {
        for (std::uint32_t i = 0; i < count_; ++i) {
            if (overlap(inline_[i], memory)) return true;
        }
        if (count_ < kInline) [[likely]] return false;
        for (const ArrayMemory& borrow : spill_) {
            if (overlap(borrow, memory)) return true;
        }
        return false;
    }
    [[gnu::always_inline]] void add(const ArrayMemory& memory) {
        if (count_ < kInline) [[likely]] {
            inline_[count_++] = memory;
        } else {
            spill_.push_back(memory);
        }
    }
    // Removes one borrow of exactly this memory.
    [[gnu::always_inline]] void remove(const ArrayMemory& memory) noexcept {
        for (std::uint32_t i = count_; i-- > 0;) {
            if (!same(inline_[i], memory)) continue;
            inline_[i] = inline_[--count_];
            if (!spill_.empty()) {
                inline_[count_++] = spill_.back();
                spill_.pop_back();
            }
            return;
        }
        for (std::size_t i = spill_.size(); i-- > 0;) {
            if (!same(spill_[i], memory)) continue;
            spill_[i] = spill_.back();
            spill_.pop_back();
            return;
        }
    }

private:
    static constexpr std::uint32_t kInline = 6;
    std::array<ArrayMemory, kInline> inline_;
    std::uint32_t count_ = 0;
    std::vector<ArrayMemory> spill_;
};

// Shared and exclusive borrows are kept apart: a shared borrow only has to look at the exclusive ones.
struct alignas(64) Shard {
    SpinLock lock;
    BorrowList shared;
    BorrowList exclusive;
};

// Initialised at compile time and never destroyed: daemon threads may still release borrows while the
// process exits.
union ShardTable {
    constexpr ShardTable() : shards{} {}
    ~ShardTable() {}
    Shard shards[kShardCount];
};
constinit ShardTable shard_table;
constexpr Shard* shards = shard_table.shards;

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
        visit(shards[ArrayMemory::shard_of_granule(g.first)]);
        return;
    }
    if (g.last - g.first + 1 >= kShardCount) {
        for (std::size_t shard = 0; shard < kShardCount; ++shard) visit(shards[shard]);
        return;
    }
    // Two granules may hash to one shard: it is visited once per granule, consistently when entering and
    // removing a borrow.
    for (std::uintptr_t granule = g.first; granule <= g.last; ++granule) {
        visit(shards[ArrayMemory::shard_of_granule(granule)]);
    }
}

// The shards a call's memories touch, locked together in ascending order (so two callers never wait on each
// other in a cycle) and unlocked when the set goes out of scope: the general case, for memories spanning
// several granules.
class LockedShards {
public:
    explicit LockedShards(std::span<const ArrayMemory> memories) noexcept {
        for (const ArrayMemory& memory : memories) {
            for_each_shard(memory, [&](Shard& shard) { add(static_cast<std::uint32_t>(&shard - shards)); });
        }
        if (all_) {
            for (std::size_t i = 0; i < kShardCount; ++i) shards[i].lock.lock();
            return;
        }
        for (std::size_t i = 1; i < count_; ++i) {
            for (std::size_t j = i; j > 0 && few_[j - 1] > few_[j]; --j) std::swap(few_[j - 1], few_[j]);
        }
        for (std::size_t i = 0; i < count_; ++i) shards[few_[i]].lock.lock();
    }
    LockedShards(const LockedShards&) = delete;
    LockedShards& operator=(const LockedShards&) = delete;
    ~LockedShards() {
        if (all_) {
            for (std::size_t i = 0; i < kShardCount; ++i) shards[i].lock.unlock();
            return;
        }
        for (std::size_t i = 0; i < count_; ++i) shards[few_[i]].lock.unlock();
    }

private:
    // Up to 64 distinct shards are listed; beyond that every shard is locked.
    void add(std::uint32_t index) noexcept {
        if (all_) return;
        for (std::size_t i = 0; i < count_; ++i) {
            if (few_[i] == index) return;
        }
        if (count_ == few_.size()) {
            all_ = true;
            return;
        }
        few_[count_++] = index;
    }

    std::array<std::uint32_t, 64> few_;
    std::size_t count_ = 0;
    bool all_ = false;
};

// The shard of a memory within one granule, the common case; null for a memory spanning several.
Shard* narrow_shard(const ArrayMemory& memory) {
    return memory.shard != ArrayMemory::kWide ? &shards[memory.shard] : nullptr;
}

bool all_narrow(std::span<const ArrayMemory> memories) {
    for (const ArrayMemory& memory : memories) {
        if (memory.shard == ArrayMemory::kWide) return false;
    }
    return true;
}

// The lock of one shard, held for the scope.
class ShardGuard {
public:
    explicit ShardGuard(Shard& shard) noexcept : shard_(shard) { shard_.lock.lock(); }
    ShardGuard(const ShardGuard&) = delete;
    ShardGuard& operator=(const ShardGuard&) = delete;
    ~ShardGuard() { shard_.lock.unlock(); }

private:
    Shard& shard_;
};

// The one shard holding every memory of a call, when there is one (the common case: a call's small arrays
// were allocated together); null otherwise.
Shard* common_shard(std::span<const ArrayMemory> memories) {
    const std::uint32_t first = memories.front().shard;
    if (first == ArrayMemory::kWide) return nullptr;
    for (const ArrayMemory& memory : memories.subspan(1)) {
        if (memory.shard != first) return nullptr;
    }
    return &shards[first];
}

// The shards of a memory whose bytes lie in exactly two neighbouring granules (an array of up to 4 KiB that
// crosses a boundary), locked in ascending order for the scope; each distinct shard is visited once, both
// when entering a borrow and when removing it. valid() is false for any other memory, and nothing is locked.
class PairedShards {
public:
    explicit PairedShards(const ArrayMemory& memory) noexcept {
        const Granules g = granules_of(memory);
        if (g.last != g.first + 1) return;
        low_ = &shards[ArrayMemory::shard_of_granule(g.first)];
        high_ = &shards[ArrayMemory::shard_of_granule(g.last)];
        if (high_ == low_) {
            high_ = nullptr;
        } else if (high_ < low_) {
            std::swap(low_, high_);
        }
        low_->lock.lock();
        if (high_ != nullptr) high_->lock.lock();
    }
    PairedShards(const PairedShards&) = delete;
    PairedShards& operator=(const PairedShards&) = delete;
    ~PairedShards() {
        if (high_ != nullptr) high_->lock.unlock();
        if (low_ != nullptr) low_->lock.unlock();
    }

    bool valid() const { return low_ != nullptr; }
    template <class F>
    bool any(F&& test) const {
        return test(*low_) || (high_ != nullptr && test(*high_));
    }
    template <class F>
    void each(F&& visit) {
        visit(*low_);
        if (high_ != nullptr) visit(*high_);
    }

private:
    Shard* low_ = nullptr;
    Shard* high_ = nullptr;
};

// Holds one shard's lock at a time, moving to the next only when it differs: arrays of one call often share
// a shard. Holding one lock at a time, a caller can never wait in a cycle.
class HeldShard {
public:
    HeldShard() = default;
    HeldShard(const HeldShard&) = delete;
    HeldShard& operator=(const HeldShard&) = delete;
    ~HeldShard() {
        if (held_ != nullptr) held_->lock.unlock();
    }
    Shard& hold(Shard* shard) noexcept {
        if (shard != held_) {
            if (held_ != nullptr) held_->lock.unlock();
            shard->lock.lock();
            held_ = shard;
        }
        return *shard;
    }

private:
    Shard* held_ = nullptr;
};

}  // namespace

// Two overlapping borrows always share a granule, so a memory's own shards hold every borrow it can meet.
// A borrow spanning several granules is entered in each of their shards.
bool try_shared_borrows(std::span<const ArrayMemory> arrays) {
    if (arrays.empty()) return true;
    if (Shard* common = common_shard(arrays)) [[likely]] {
        ShardGuard guard(*common);
        if (!common->exclusive.empty()) {
            for (const ArrayMemory& memory : arrays) {
                if (common->exclusive.overlaps(memory)) return false;
            }
        }
        for (const ArrayMemory& memory : arrays) common->shared.add(memory);
        return true;
    }
    if (all_narrow(arrays)) {
        // One array at a time; a refusal takes back the borrows entered before it.
        std::size_t entered = 0;
        {
            HeldShard held;
            for (; entered < arrays.size(); ++entered) {
                Shard& shard = held.hold(narrow_shard(arrays[entered]));
                if (shard.exclusive.overlaps(arrays[entered])) break;
                shard.shared.add(arrays[entered]);
            }
        }
        if (entered == arrays.size()) return true;
        release_shared_borrows(arrays.first(entered));
        return false;
    }
    LockedShards locked(arrays);
    for (const ArrayMemory& memory : arrays) {
        bool refused = false;
        for_each_shard(memory, [&](const Shard& shard) { refused = refused || shard.exclusive.overlaps(memory); });
        if (refused) return false;
    }
    for (const ArrayMemory& memory : arrays) {
        for_each_shard(memory, [&](Shard& shard) { shard.shared.add(memory); });
    }
    return true;
}

// Borrows are removed last first: a shard's list is searched from its end, where the latest entries are.
void release_shared_borrows(std::span<const ArrayMemory> arrays) noexcept {
    if (arrays.empty()) return;
    if (Shard* common = common_shard(arrays)) [[likely]] {
        ShardGuard guard(*common);
        for (std::size_t i = arrays.size(); i-- > 0;) common->shared.remove(arrays[i]);
        return;
    }
    if (all_narrow(arrays)) {
        HeldShard held;
        for (std::size_t i = arrays.size(); i-- > 0;) held.hold(narrow_shard(arrays[i])).shared.remove(arrays[i]);
        return;
    }
    LockedShards locked(arrays);
    for (const ArrayMemory& memory : arrays) {
        for_each_shard(memory, [&](Shard& shard) { shard.shared.remove(memory); });
    }
}

ExclusiveArrayBorrow try_exclusive_borrow(const ArrayMemory& memory, bool writeable) {
    if (!writeable) return ExclusiveArrayBorrow::NotWriteable;
    auto refused_by = [&](const Shard& shard) {
        return shard.exclusive.overlaps(memory) || shard.shared.overlaps(memory);
    };
    if (memory.shard != ArrayMemory::kWide) [[likely]] {
        Shard& shard = shards[memory.shard];
        ShardGuard guard(shard);
        if (refused_by(shard)) return ExclusiveArrayBorrow::AlreadyBorrowed;
        shard.exclusive.add(memory);
        return ExclusiveArrayBorrow::Granted;
    }
    if (PairedShards paired(memory); paired.valid()) {
        if (paired.any(refused_by)) return ExclusiveArrayBorrow::AlreadyBorrowed;
        paired.each([&](Shard& shard) { shard.exclusive.add(memory); });
        return ExclusiveArrayBorrow::Granted;
    }
    LockedShards locked({&memory, 1});
    bool refused = false;
    for_each_shard(memory, [&](const Shard& shard) { refused = refused || refused_by(shard); });
    if (refused) return ExclusiveArrayBorrow::AlreadyBorrowed;
    for_each_shard(memory, [&](Shard& shard) { shard.exclusive.add(memory); });
    return ExclusiveArrayBorrow::Granted;
}

void release_exclusive_borrow(const ArrayMemory& memory) noexcept {
    if (memory.shard != ArrayMemory::kWide) [[likely]] {
        Shard& shard = shards[memory.shard];
        ShardGuard guard(shard);
        shard.exclusive.remove(memory);
        return;
    }
    if (PairedShards paired(memory); paired.valid()) {
        paired.each([&](Shard& shard) { shard.exclusive.remove(memory); });
        return;
    }
    LockedShards locked({&memory, 1});
    for_each_shard(memory, [&](Shard& shard) { shard.exclusive.remove(memory); });
}

}  // namespace morvek::py
