// The lock that guards one robot object's RobotCore.
//
// A thread first tries the lock without blocking; only when another thread holds it does it release the
// interpreter and wait, so a thread holding the lock that needs the interpreter never deadlocks with a
// thread holding the interpreter that needs the lock. The lock carries a poisoned flag, set when a guard is
// dropped without being released, which only an exception unwinding through its holder does; it is never
// cleared.
//
// With a global interpreter lock, the lock is taken and, but for an unwinding thread that the interpreter
// ends at exit, released by attached threads, which that lock orders: taking and releasing are a plain load
// and stores. A waiter is detached, so it cannot take a free lock with those; instead a holder that releases
// the lock while threads wait hands it over to one of them, which takes it while still detached and then
// re-attaches. A thread that calls the robot in a loop therefore cannot keep the lock from a waiter: when it
// comes back for the lock, the lock belongs to the threads that were waiting, and it waits behind them.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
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

    // Takes the lock. `wait_detached(wait)` is called only when the lock is held elsewhere; it must run
    // `wait()` with the interpreter released and re-attach before returning.
    template <class WaitDetached>
    Guard acquire(WaitDetached&& wait_detached) {
        if (!mutex_.try_lock()) [[unlikely]] wait_for_lock(wait_detached);
        return Guard(this);
    }

    bool poisoned() const { return poisoned_.load(); }

private:
    // Returns holding the lock. At interpreter exit, re-attaching may end the thread by a forced unwind; a
    // lock taken while detached is then given up again, unpoisoned: nothing touched the core under it.
    template <class WaitDetached>
    [[gnu::noinline]] void wait_for_lock(WaitDetached& wait_detached) {
        if constexpr (compat::kGlobalLock) {
            // Only a hand-over made after this thread began to wait is its to take: a thread that hands the
            // lock over and comes straight back for it waits behind the threads it handed it to.
            const std::uint32_t began_after = mutex_.hand_overs();
            do {
                mutex_.add_waiter(+1);
                bool handed_over = false;
                try {
                    wait_detached([&] { handed_over = mutex_.wait_for_hand_over(began_after); });
                } catch (abi::__forced_unwind&) {
                    mutex_.leave_unwinding(handed_over);
                    throw;
                }
                mutex_.add_waiter(-1);
                if (handed_over) return;
            } while (!mutex_.try_lock());  // freed by an unwinding thread, without a hand-over
        } else {
            bool locked = false;
            try {
                wait_detached([&] {
                    mutex_.lock();
                    locked = true;
                });
            } catch (abi::__forced_unwind&) {
                if (locked) mutex_.unlock_unwinding();
                throw;
            }
        }
    }

    // A mutex whose free paths are one atomic operation each (with a global interpreter lock, none); a waiter
    // sleeps on the state word (futex), or with a global interpreter lock on the number of hand-overs.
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
                if (waiters_.load(std::memory_order_relaxed) != 0) [[unlikely]] {
                    hand_over();
                    return;
                }
                state_.store(kFree, std::memory_order_release);
                return;
            }
            if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
        }
        // The same for a thread that may no longer be attached: it cannot know of the waiters, so it frees the
        // lock without a hand-over and wakes any there are, to try again attached.
        void unlock_unwinding() noexcept {
            if constexpr (compat::kGlobalLock) {
                state_.store(kFree, std::memory_order_release);
                hand_overs_.fetch_add(1, std::memory_order_release);  // wakes the waiters
                hand_overs_.notify_all();
                return;
            }
            unlock();
        }

        // With a global interpreter lock, what waiters use. They count themselves (atomically: a thread ended
        // at exit leaves detached) and wait detached, for the next hand-over. Only waiters write the state
        // while the lock is handed over, by an atomic exchange. Hand-overs are numbered, and a waiter sleeps on
        // that number rather than on the state, which returns to the same value at each hand-over.
        void add_waiter(int change) noexcept { waiters_.fetch_add(change, std::memory_order_relaxed); }
        std::uint32_t hand_overs() const noexcept { return hand_overs_.load(std::memory_order_relaxed); }
        // Detached: true once this thread has taken a hand-over numbered after `began_after`, false when the
        // lock was freed without a hand-over.
        bool wait_for_hand_over(std::uint32_t began_after) noexcept {
            for (;;) {
                const std::uint32_t number = hand_overs_.load(std::memory_order_acquire);
                int state = state_.load(std::memory_order_acquire);
                if (state == kFree) return false;
                // The numbers wrap around; a hand-over is later than another while their difference is.
                const bool later = static_cast<std::int32_t>(number - began_after) > 0;
                if (state == kHandedOver && later) {
                    if (state_.compare_exchange_weak(state, kLocked, std::memory_order_acquire,
                                                     std::memory_order_relaxed)) {
                        return true;
                    }
                    continue;
                }
                hand_overs_.wait(number, std::memory_order_acquire);
            }
        }
        // A waiter ended at exit, detached. A hand-over may already count on it, so it stays counted until it
        // has taken one, or seen the lock freed, and then frees the lock for the others to try again attached.
        void leave_unwinding(bool handed_over) noexcept {
            if (!handed_over) handed_over = wait_for_hand_over(hand_overs() - 1);
            waiters_.fetch_sub(1, std::memory_order_relaxed);
            if (handed_over) unlock_unwinding();
        }

    private:
        static constexpr int kFree = 0;
        static constexpr int kLocked = 1;
        static constexpr int kContended = 2;    // without a global interpreter lock: held, with waiters
        static constexpr int kHandedOver = 3;   // with a global interpreter lock: released to the waiters

        // Attached, with waiters: the lock goes to one of them. All are woken, as only those that began to
        // wait before this hand-over may take it. The state is written before the number, so that a waiter
        // that reads the new number reads the hand-over too.
        void hand_over() noexcept {
            state_.store(kHandedOver, std::memory_order_release);
            hand_overs_.fetch_add(1, std::memory_order_release);
            hand_overs_.notify_all();
        }

        std::atomic<int> state_{kFree};
        std::atomic<int> waiters_{0};
        std::atomic<std::uint32_t> hand_overs_{0};
    };

    Mutex mutex_;
    std::atomic<bool> poisoned_{false};
    std::optional<RobotCore> core_;
};

}  // namespace morvek::py
