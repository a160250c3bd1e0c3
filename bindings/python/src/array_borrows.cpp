#include "array_borrows.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace morvek::py {
namespace {

// Evaluated without branches: it is called for every pair of borrows that can meet.
bool overlap(const ArrayMemory& a, const ArrayMemory& b) {
    const bool same_object = a.object == b.object;
    const bool both_have_bytes = (a.begin != a.end) & (b.begin != b.end);
    return same_object | (both_have_bytes & (a.begin < b.end) & (b.begin < a.end));
}

#ifdef Py_GIL_DISABLED

constexpr unsigned kGranuleShift = ArrayMemory::kGranuleShift;
constexpr std::size_t kShardCount = ArrayMemory::kShardCount;

bool same(const ArrayMemory& a, const ArrayMemory& b) {
    return a.object == b.object && a.begin == b.begin && a.end == b.end;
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
    static constexpr std::uint32_t kInline = 2;
    std::array<ArrayMemory, kInline> inline_{};
    std::uint32_t count_ = 0;
    std::vector<ArrayMemory> spill_;
};

// A shard keeps the borrows of memories within one granule in a small table of slots, one bit per slot
// telling whether it holds a shared or an exclusive borrow: entering takes the first free slot and tells the
// caller which (ArrayMemory::slot), leaving clears its bit, with no search. Borrows of memories spanning
// several granules, and any beyond the slots, go into the lists, where leaving searches for them.
// Shared and exclusive borrows are kept apart: a shared borrow only has to look at the exclusive ones.
struct alignas(64) Shard {
    static constexpr std::uint32_t kSlots = 16;

    SpinLock lock;
    std::uint32_t shared_slots = 0;     // bit i: slots[i] holds a shared borrow
    std::uint32_t exclusive_slots = 0;  // bit i: slots[i] holds an exclusive borrow
    std::array<ArrayMemory, kSlots> slots{};
    BorrowList shared;
    BorrowList exclusive;

    bool slots_overlap(std::uint32_t mask, const ArrayMemory& memory) const {
        for (; mask != 0; mask &= mask - 1) {
            if (overlap(slots[static_cast<unsigned>(__builtin_ctz(mask))], memory)) return true;
        }
        return false;
    }
    bool exclusive_overlaps(const ArrayMemory& memory) const {
        return slots_overlap(exclusive_slots, memory) || exclusive.overlaps(memory);
    }
    bool any_overlaps(const ArrayMemory& memory) const {
        return slots_overlap(shared_slots | exclusive_slots, memory) || shared.overlaps(memory) ||
               exclusive.overlaps(memory);
    }

    // A memory within this shard's granule: into a free slot (recorded in memory.slot), else into the list.
    void enter(ArrayMemory& memory, std::uint32_t& kind_slots, BorrowList& kind_list) {
        const std::uint32_t free = ~(shared_slots | exclusive_slots) & ((1u << kSlots) - 1);
        if (free != 0) [[likely]] {
            const auto slot = static_cast<std::uint32_t>(__builtin_ctz(free));
            memory.slot = slot;
            slots[slot] = memory;
            kind_slots |= 1u << slot;
            return;
        }
        memory.slot = ArrayMemory::kNoSlot;
        kind_list.add(memory);
    }
    static void leave(const ArrayMemory& memory, std::uint32_t& kind_slots, BorrowList& kind_list) noexcept {
        if (memory.slot != ArrayMemory::kNoSlot) [[likely]] {
            kind_slots &= ~(1u << memory.slot);
        } else {
            kind_list.remove(memory);
        }
    }
    void enter_shared(ArrayMemory& memory) { enter(memory, shared_slots, shared); }
    void enter_exclusive(ArrayMemory& memory) { enter(memory, exclusive_slots, exclusive); }
    void leave_shared(const ArrayMemory& memory) noexcept { leave(memory, shared_slots, shared); }
    void leave_exclusive(const ArrayMemory& memory) noexcept { leave(memory, exclusive_slots, exclusive); }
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
    void drop() noexcept {
        if (held_ != nullptr) std::exchange(held_, nullptr)->lock.unlock();
    }

private:
    Shard* held_ = nullptr;
};


// Enters a borrow in every shard that `for_each` visits. Entering grows a shard's list, which may run out of
// memory: the shards entered before are then left again, so that no part of the borrow stays behind.
template <class ForEach, class Enter, class Leave>
void enter_in_all_or_none(ForEach&& for_each, Enter&& enter, Leave&& leave) {
    std::size_t entered = 0;
    try {
        for_each([&](Shard& shard) {
            enter(shard);
            ++entered;
        });
    } catch (...) {
        for_each([&](Shard& shard) {
            if (entered > 0) {
                --entered;
                leave(shard);
            }
        });
        throw;
    }
}

// A borrow of a memory spanning several granules, entered in the list of each of their shards with all of
// them locked: refused when `refused_by` is true for one of them, else entered by `enter` (and, should that
// run out of memory, left again by `leave`).
template <class Refused, class Enter, class Leave>
bool enter_wide(const ArrayMemory& memory, Refused&& refused_by, Enter&& enter, Leave&& leave) {
    if (PairedShards paired(memory); paired.valid()) {
        if (paired.any(refused_by)) return false;
        enter_in_all_or_none([&](auto&& visit) { paired.each(visit); }, enter, leave);
        return true;
    }
    LockedShards locked({&memory, 1});
    bool refused = false;
    for_each_shard(memory, [&](const Shard& shard) { refused = refused || refused_by(shard); });
    if (refused) return false;
    enter_in_all_or_none([&](auto&& visit) { for_each_shard(memory, visit); }, enter, leave);
    return true;
}

template <class Leave>
void leave_wide(const ArrayMemory& memory, Leave&& leave) noexcept {
    if (PairedShards paired(memory); paired.valid()) {
        paired.each(leave);
        return;
    }
    LockedShards locked({&memory, 1});
    for_each_shard(memory, leave);
}


void release_shared_borrows(std::span<const ArrayMemory> arrays) noexcept;

// Two overlapping borrows always share a granule, so a memory's own shards hold every borrow it can meet.
// The arrays are borrowed one at a time, holding one shard's lock while consecutive arrays share it; a
// refusal, or running out of memory for a shard's list, takes back the borrows entered before it.
bool try_shared_borrows(std::span<ArrayMemory> arrays) {
    std::size_t entered = 0;
    bool granted = true;
    try {
        HeldShard held;
        for (; entered < arrays.size(); ++entered) {
            ArrayMemory& memory = arrays[entered];
            if (memory.shard == ArrayMemory::kWide) [[unlikely]] {
                held.drop();
                granted = enter_wide(
                    memory, [&](const Shard& shard) { return shard.exclusive_overlaps(memory); },
                    [&](Shard& shard) { shard.shared.add(memory); },
                    [&](Shard& shard) { shard.shared.remove(memory); });
                if (!granted) break;
                continue;
            }
            Shard& shard = held.hold(&shards[memory.shard]);
            if (shard.exclusive_overlaps(memory)) {
                granted = false;
                break;
            }
            shard.enter_shared(memory);
        }
    } catch (...) {
        release_shared_borrows(arrays.first(entered));
        throw;
    }
    if (granted) return true;
    release_shared_borrows(arrays.first(entered));
    return false;
}

void release_shared_borrows(std::span<const ArrayMemory> arrays) noexcept {
    HeldShard held;
    for (const ArrayMemory& memory : arrays) {
        if (memory.shard == ArrayMemory::kWide) [[unlikely]] {
            held.drop();
            leave_wide(memory, [&](Shard& shard) { shard.shared.remove(memory); });
            continue;
        }
        held.hold(&shards[memory.shard]).leave_shared(memory);
    }
}

ExclusiveArrayBorrow try_exclusive_borrow(ArrayMemory& memory, bool writeable) {
    if (!writeable) return ExclusiveArrayBorrow::NotWriteable;
    if (memory.shard != ArrayMemory::kWide) [[likely]] {
        Shard& shard = shards[memory.shard];
        ShardGuard guard(shard);
        if (shard.any_overlaps(memory)) return ExclusiveArrayBorrow::AlreadyBorrowed;
        shard.enter_exclusive(memory);
        return ExclusiveArrayBorrow::Granted;
    }
    const bool granted = enter_wide(
        memory, [&](const Shard& shard) { return shard.any_overlaps(memory); },
        [&](Shard& shard) { shard.exclusive.add(memory); }, [&](Shard& shard) { shard.exclusive.remove(memory); });
    return granted ? ExclusiveArrayBorrow::Granted : ExclusiveArrayBorrow::AlreadyBorrowed;
}

void release_exclusive_borrow(const ArrayMemory& memory) noexcept {
    if (memory.shard != ArrayMemory::kWide) [[likely]] {
        Shard& shard = shards[memory.shard];
        ShardGuard guard(shard);
        shard.leave_exclusive(memory);
        return;
    }
    leave_wide(memory, [&](Shard& shard) { shard.exclusive.remove(memory); });
}

}  // namespace

CallBorrows::Inputs& CallBorrows::staged_inputs() { return inputs_; }

bool CallBorrows::try_share(std::size_t count) {
    if (!try_shared_borrows({inputs_.data(), count})) return false;
    input_count_ = count;
    entered_ = true;
    return true;
}

ExclusiveArrayBorrow CallBorrows::try_exclusive(const ArrayMemory& output, bool writeable) {
    if (!writeable) return ExclusiveArrayBorrow::NotWriteable;
    output_ = output;
    const ExclusiveArrayBorrow granted = try_exclusive_borrow(output_, true);
    exclusive_ = granted == ExclusiveArrayBorrow::Granted;
    return granted;
}

void CallBorrows::release_exclusive() noexcept {
    if (exclusive_) release_exclusive_borrow(output_);
    exclusive_ = false;
}

void CallBorrows::release() noexcept {
    release_exclusive();
    if (entered_) release_shared_borrows({inputs_.data(), input_count_});
    entered_ = false;
}

void CallBorrows::abandon() noexcept {
    entered_ = false;
    exclusive_ = false;
}

#else  // a global interpreter lock

// Every caller holds the interpreter lock, which alone keeps them apart. The record is then the list of the
// entries of the calls holding borrows: entering and leaving are a few pointer writes, and a borrow is
// compared with the borrows of the calls in the list (in a program computing on one thread, only with those
// of its own call). Entries live in static storage and are reused, never freed: an abandoned entry stays
// valid, in the list, for the rest of the process.
}  // namespace

struct CallBorrows::Entry {
    Inputs inputs{};
    std::size_t input_count = 0;
    ArrayMemory output{};
    bool exclusive = false;
    Entry* previous = nullptr;
    Entry* next = nullptr;
};

namespace {

using Entry = CallBorrows::Entry;

class HeldEntries {
public:
    bool any_exclusive() const { return exclusive_count_ != 0; }
    bool exclusive_overlaps(const ArrayMemory& memory) const {
        for (const Entry* entry = first_; entry != nullptr; entry = entry->next) {
            if (entry->exclusive && overlap(entry->output, memory)) return true;
        }
        return false;
    }
    bool any_overlaps(const ArrayMemory& memory) const {
        for (const Entry* entry = first_; entry != nullptr; entry = entry->next) {
            if (entry->exclusive && overlap(entry->output, memory)) return true;
            for (std::size_t i = 0; i < entry->input_count; ++i) {
                if (overlap(entry->inputs[i], memory)) return true;
            }
        }
        return false;
    }
    // A free entry, linked into the list.
    Entry& enter() {
        Entry* entry = spare_;
        if (entry != nullptr) [[likely]] {
            spare_ = entry->next;
        } else if (used_ < kStatic) {
            entry = &static_[used_++];
        } else {
            entry = new Entry;  // more calls at once than ever before; kept for reuse
        }
        entry->previous = nullptr;
        entry->next = first_;
        if (first_ != nullptr) [[unlikely]] first_->previous = entry;  // another call holds borrows
        first_ = entry;
        return *entry;
    }
    void leave(Entry& entry) noexcept {
        if (entry.previous != nullptr) [[unlikely]] {
            entry.previous->next = entry.next;
        } else {
            first_ = entry.next;
        }
        if (entry.next != nullptr) [[unlikely]] entry.next->previous = entry.previous;
        entry.input_count = 0;
        end_exclusive(entry);
        entry.next = spare_;
        spare_ = &entry;
    }

    void begin_exclusive(Entry& entry, const ArrayMemory& output) noexcept {
        entry.output = output;
        entry.exclusive = true;
        ++exclusive_count_;
    }
    void end_exclusive(Entry& entry) noexcept {
        if (entry.exclusive) --exclusive_count_;
        entry.exclusive = false;
    }

private:
    static constexpr std::size_t kStatic = 64;
    // The entries holding an exclusive borrow: while there is none, a shared borrow has nothing to meet.
    std::size_t exclusive_count_ = 0;
    Entry* first_ = nullptr;
    Entry* spare_ = nullptr;
    std::size_t used_ = 0;
    Entry static_[kStatic];
};

constinit HeldEntries held;  // trivially destructible: daemon threads may still release borrows at exit

}  // namespace

// The inputs are staged in this call's entry, entered into the list at once: until try_share sets its input
// count, they are not compared with anything.
CallBorrows::Inputs& CallBorrows::staged_inputs() {
    if (entry_ == nullptr) entry_ = &held.enter();
    return entry_->inputs;
}

bool CallBorrows::try_share(std::size_t count) {
    if (held.any_exclusive()) {
        for (std::size_t i = 0; i < count; ++i) {
            if (held.exclusive_overlaps(entry_->inputs[i])) {
                held.leave(*std::exchange(entry_, nullptr));
                return false;
            }
        }
    }
    entry_->input_count = count;
    return true;
}

ExclusiveArrayBorrow CallBorrows::try_exclusive(const ArrayMemory& output, bool writeable) {
    if (!writeable) return ExclusiveArrayBorrow::NotWriteable;
    if (held.any_overlaps(output)) return ExclusiveArrayBorrow::AlreadyBorrowed;
    if (entry_ == nullptr) entry_ = &held.enter();
    held.begin_exclusive(*entry_, output);
    return ExclusiveArrayBorrow::Granted;
}

void CallBorrows::release_exclusive() noexcept {
    if (entry_ != nullptr) held.end_exclusive(*entry_);
}

void CallBorrows::release() noexcept {
    if (entry_ != nullptr) held.leave(*std::exchange(entry_, nullptr));
}

void CallBorrows::abandon() noexcept { entry_ = nullptr; }

#endif

}  // namespace morvek::py
