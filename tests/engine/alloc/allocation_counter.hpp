// Counts the heap allocations and releases made by the current thread, so tests can show that a computation
// touches no heap. allocation_counter.cpp, linked only into the allocation test binary, interposes malloc,
// calloc, realloc, free and the aligned C allocators as well as every global operator new and delete, so an
// allocation is seen whichever of them the engine, the standard library or Eigen uses.
//
// While an AllocationProbe is alive Eigen's own heap is forbidden too (the engine and these tests are built
// with EIGEN_RUNTIME_NO_MALLOC and Eigen's assertions on): a dynamic-size Eigen object made inside the probe
// stops the test with Eigen's message naming the forbidden heap allocation.
#pragma once

#include <Eigen/Core>
#include <cstddef>

namespace morvek::test {

// Calls of malloc, calloc, realloc (also when it only resizes), the aligned allocators and operator new.
std::size_t allocation_count();
// Calls of free and operator delete with a non-null pointer.
std::size_t release_count();

// Counts allocations and releases made while it is alive; forbids Eigen's heap meanwhile.
class AllocationProbe {
public:
    AllocationProbe()
        : allocations_(allocation_count()),
          releases_(release_count()),
          eigen_heap_was_allowed_(Eigen::internal::is_malloc_allowed()) {
        Eigen::internal::set_is_malloc_allowed(false);
    }
    ~AllocationProbe() { Eigen::internal::set_is_malloc_allowed(eigen_heap_was_allowed_); }
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    std::size_t allocations() const { return allocation_count() - allocations_; }
    std::size_t releases() const { return release_count() - releases_; }

private:
    std::size_t allocations_;
    std::size_t releases_;
    bool eigen_heap_was_allowed_;
};

}  // namespace morvek::test

// EXPECT_NO_ALLOCATION(statement): the statement runs once and must neither allocate nor free heap memory.
#define EXPECT_NO_ALLOCATION(statement)                                                   \
    do {                                                                                  \
        std::size_t morvek_allocations_ = 0, morvek_releases_ = 0;                        \
        {                                                                                 \
            ::morvek::test::AllocationProbe morvek_probe_;                                \
            statement;                                                                    \
            morvek_allocations_ = morvek_probe_.allocations();                            \
            morvek_releases_ = morvek_probe_.releases();                                  \
        }                                                                                 \
        EXPECT_EQ(morvek_allocations_, 0u) << "allocated in: " #statement;                \
        EXPECT_EQ(morvek_releases_, 0u) << "freed in: " #statement;                       \
    } while (false)
