#include "array_borrows.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace morvek::py {
namespace {

struct Borrow {
    ArrayMemory memory;
    bool exclusive = false;
    std::uint64_t shared_count = 0;  // nesting count of shared borrows of this object
};

bool overlap(const ArrayMemory& a, const ArrayMemory& b) {
    if (a.object == b.object) return true;
    if (a.begin == a.end || b.begin == b.end) return false;
    return a.begin < b.end && b.begin < a.end;
}

class Registry {
public:
    bool try_shared(const ArrayMemory& memory) {
        std::lock_guard lock(mutex_);
        Borrow* same = nullptr;
        for (Borrow& borrow : borrows_) {
            if (!overlap(borrow.memory, memory)) continue;
            if (borrow.exclusive) return false;
            if (borrow.memory.object == memory.object) same = &borrow;
        }
        if (same != nullptr) {
            ++same->shared_count;
        } else {
            borrows_.push_back({memory, false, 1});
        }
        return true;
    }

    void release_shared(const ArrayMemory& memory) {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(borrows_.begin(), borrows_.end(), [&](const Borrow& borrow) {
            return !borrow.exclusive && borrow.memory.object == memory.object;
        });
        if (found == borrows_.end()) return;
        if (--found->shared_count == 0) erase(found);
    }

    ExclusiveArrayBorrow try_exclusive(const ArrayMemory& memory, bool writeable) {
        if (!writeable) return ExclusiveArrayBorrow::NotWriteable;
        std::lock_guard lock(mutex_);
        for (const Borrow& borrow : borrows_) {
            if (overlap(borrow.memory, memory)) return ExclusiveArrayBorrow::AlreadyBorrowed;
        }
        borrows_.push_back({memory, true, 0});
        return ExclusiveArrayBorrow::Granted;
    }

    void release_exclusive(const ArrayMemory& memory) {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(borrows_.begin(), borrows_.end(), [&](const Borrow& borrow) {
            return borrow.exclusive && borrow.memory.object == memory.object;
        });
        if (found != borrows_.end()) erase(found);
    }

private:
    void erase(std::vector<Borrow>::iterator at) {
        *at = borrows_.back();
        borrows_.pop_back();
    }

    std::mutex mutex_;
    std::vector<Borrow> borrows_;
};

Registry& registry() {
    static Registry* instance = new Registry();  // never destroyed: borrows may outlive static teardown
    return *instance;
}

}  // namespace

bool try_shared_borrow(const ArrayMemory& memory) { return registry().try_shared(memory); }
void release_shared_borrow(const ArrayMemory& memory) { registry().release_shared(memory); }
ExclusiveArrayBorrow try_exclusive_borrow(const ArrayMemory& memory, bool writeable) {
    return registry().try_exclusive(memory, writeable);
}
void release_exclusive_borrow(const ArrayMemory& memory) { registry().release_exclusive(memory); }

}  // namespace morvek::py
