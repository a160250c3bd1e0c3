// The lock that guards one robot object's RobotCore.
//
// A thread first tries the lock without blocking; only when another thread holds it does it release the
// interpreter and wait, so a thread holding the lock that needs the interpreter never deadlocks with a
// thread holding the interpreter that needs the lock. The lock is taken and, but for an unwinding thread
// that the interpreter ends at exit, released by attached threads; with a global interpreter lock that lock
// orders them, so taking and releasing are a plain load and stores, and a waiter, after the holder's wake-up,
// re-attaches and tries again. The lock carries a poisoned flag, set when a guard is
// dropped without being released, which only an exception unwinding through its holder does; it is never
// cleared.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include "compat.hpp"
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
            std::exchange(lock_, nullptr)->mutex_.unlock_unwinding();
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
        if constexpr (compat::kGlobalLock) {
            while (!mutex_.try_lock()) [[unlikely]] {
                mutex_.add_waiter(+1);
                wait_detached([this] { mutex_.wait_until_free(); });
                mutex_.add_waiter(-1);
            }
        } else if (!mutex_.try_lock()) {
            wait_detached([this] { mutex_.lock(); });
        }
        return Guard(this);
    }

    bool poisoned() const { return poisoned_.load(); }

private:
    // A mutex whose free paths are one atomic operation each (with a global interpreter lock, none); a waiter
    // sleeps on the state word (futex).
    class Mutex {
    public:
        bool try_lock() noexcept {
            if constexpr (compat::kGlobalLock) {
                if (state_.load(std::memory_order_relaxed) != kFree) return false;
                state_.store(kLocked, std::memory_order_relaxed);
                return true;
            }
            int expected = kFree;
            return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                                  std::memory_order_relaxed);
        }
        // Without a global interpreter lock, detached.
        void lock() noexcept {
            if (try_lock()) return;
            while (state_.exchange(kContended, std::memory_order_acquire) != kFree) state_.wait(kContended);
        }
        void unlock() noexcept {
            if constexpr (compat::kGlobalLock) {
                state_.store(kFree, std::memory_order_release);
                if (waiters_.load(std::memory_order_relaxed) != 0) state_.notify_all();
                return;
            }
            if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
        }
        // The same for a thread that may no longer be attached: it cannot know of the waiters, so it wakes
        // any there are.
        void unlock_unwinding() noexcept {
            if constexpr (compat::kGlobalLock) {
                state_.store(kFree, std::memory_order_release);
                state_.notify_all();
                return;
            }
            unlock();
        }
        // With a global interpreter lock: waiters count themselves while attached, and wait detached.
        void add_waiter(int change) noexcept {
            waiters_.store(waiters_.load(std::memory_order_relaxed) + change, std::memory_order_relaxed);
        }
        void wait_until_free() noexcept {
            for (int state; (state = state_.load(std::memory_order_acquire)) != kFree;) state_.wait(state);
        }

    private:
        static constexpr int kFree = 0;
        static constexpr int kLocked = 1;
        static constexpr int kContended = 2;
        std::atomic<int> state_{kFree};
        std::atomic<int> waiters_{0};
    };

    Mutex mutex_;
    std::atomic<bool> poisoned_{false};
    std::optional<RobotCore> core_;
};

}  // namespace morvek::py
