// The borrow flag of a LoadBuffer: an atomic counter per object. Shared borrows count up; an exclusive borrow
// marks the object as exclusively borrowed. A shared borrow is refused while an exclusive one is held
// (RuntimeError "Already mutably borrowed"); an exclusive borrow is refused while any borrow is held
// (RuntimeError "Already borrowed"). Safe from several threads at once; the flags are only used by threads
// attached to the interpreter, so with a global interpreter lock plain loads and stores do.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "compat.hpp"
#include "errors.hpp"

namespace morvek::py {

class BorrowFlag {
public:
    bool try_share() noexcept {
        std::int64_t state = state_.load(std::memory_order_relaxed);
        if constexpr (compat::kGlobalLock) {
            if (state == kExclusive) return false;
            state_.store(state + 1, std::memory_order_relaxed);
            return true;
        }
        do {
            if (state == kExclusive) return false;
        } while (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed));
        return true;
    }
    void release_shared() noexcept {
        if constexpr (compat::kGlobalLock) {
            state_.store(state_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        } else {
            state_.fetch_sub(1, std::memory_order_release);
        }
    }

    bool try_exclusive() noexcept {
        std::int64_t expected = 0;
        return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    static constexpr std::int64_t kExclusive = -1;
    std::atomic<std::int64_t> state_{0};
};

// A held shared borrow; released when destroyed. acquire() throws RuntimeError "Already mutably borrowed".
class SharedBorrow {
public:
    static SharedBorrow acquire(BorrowFlag& flag) {
        if (!flag.try_share()) raise_runtime_error("Already mutably borrowed");
        return SharedBorrow(&flag);
    }
    SharedBorrow(SharedBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    SharedBorrow& operator=(SharedBorrow&& other) noexcept {
        if (this != &other) {
            release();
            flag_ = std::exchange(other.flag_, nullptr);
        }
        return *this;
    }
    ~SharedBorrow() { release(); }
    void release() noexcept {
        if (flag_ != nullptr) std::exchange(flag_, nullptr)->release_shared();
    }

private:
    explicit SharedBorrow(BorrowFlag* flag) : flag_(flag) {}
    BorrowFlag* flag_;
};

// A held exclusive borrow; released when destroyed. acquire() throws RuntimeError "Already borrowed".
class ExclusiveBorrow {
public:
    static ExclusiveBorrow acquire(BorrowFlag& flag) {
        if (!flag.try_exclusive()) raise_runtime_error("Already borrowed");
        return ExclusiveBorrow(&flag);
    }
    ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(ExclusiveBorrow&& other) noexcept {
        if (this != &other) {
            release();
            flag_ = std::exchange(other.flag_, nullptr);
        }
        return *this;
    }
    ~ExclusiveBorrow() { release(); }
    void release() noexcept {
        if (flag_ != nullptr) std::exchange(flag_, nullptr)->release_exclusive();
    }

private:
    explicit ExclusiveBorrow(BorrowFlag* flag) : flag_(flag) {}
    BorrowFlag* flag_;
};

}  // namespace morvek::py
