// The lock that guards one robot object's RobotCore.
//
// A thread first tries the lock without blocking; only when another thread holds it does it release the
// interpreter and wait, so a thread holding the lock that needs the interpreter never deadlocks with a
// thread holding the interpreter that needs the lock. The lock carries a poisoned flag, set when a guard is
// dropped without being released, which only an exception unwinding through its holder does; it is never
// cleared.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include "robot/robot_core.hpp"

namespace morvek::py {

// On a cache line of its own: the locks of forks computing on different threads must not share one.
class alignas(64) CoreLock {
public:
    // Holds the lock until release(). Every normal path releases it explicitly, so a guard that is destroyed
    // while still holding the lock is being unwound by an exception: that poisons the lock.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (lock_ == nullptr) return;
            lock_->poisoned_.store(true);
            std::exchange(lock_, nullptr)->mutex_.unlock();
        }

        // The guarded core slot: empty once the robot is closed.
        std::optional<RobotCore>& core() const { return lock_->core_; }

        void release() noexcept {
            if (lock_ != nullptr) std::exchange(lock_, nullptr)->mutex_.unlock();
        }

    private:
        friend class CoreLock;
        explicit Guard(CoreLock* lock) : lock_(lock) {}
        CoreLock* lock_ = nullptr;
    };

    explicit CoreLock(RobotCore core) : core_(std::move(core)) {}
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;

    // Takes the lock. `wait_detached(lock)` is called only when the lock is held elsewhere; it must block
    // on `lock()` with the interpreter released and re-attach before returning.
    template <class WaitDetached>
    Guard acquire(WaitDetached&& wait_detached) {
        if (!mutex_.try_lock()) {
            wait_detached([this] { mutex_.lock(); });
        }
        return Guard(this);
    }

    bool poisoned() const { return poisoned_.load(); }

private:
    // A mutex whose free paths are one atomic operation each; a waiter sleeps on the state word (futex).
    class Mutex {
    public:
        bool try_lock() noexcept {
            int expected = kFree;
            return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                                  std::memory_order_relaxed);
        }
        void lock() noexcept {
            if (try_lock()) return;
            while (state_.exchange(kContended, std::memory_order_acquire) != kFree) state_.wait(kContended);
        }
        void unlock() noexcept {
            if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
        }

    private:
        static constexpr int kFree = 0;
        static constexpr int kLocked = 1;
        static constexpr int kContended = 2;
        std::atomic<int> state_{kFree};
    };

    Mutex mutex_;
    std::atomic<bool> poisoned_{false};
    std::optional<RobotCore> core_;
};

}  // namespace morvek::py
