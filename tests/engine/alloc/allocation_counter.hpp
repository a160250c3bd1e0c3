// Counts calls of the global operator new made by the current thread, so tests can show that a computation
// allocates nothing. The replacement operators live in allocation_counter.cpp and are linked only into the
// allocation test binary.
#pragma once

#include <cstddef>

namespace morvek::test {

std::size_t allocation_count();

// Counts allocations made while it is alive.
class AllocationProbe {
public:
    AllocationProbe() : start_(allocation_count()) {}
    std::size_t allocations() const { return allocation_count() - start_; }

private:
    std::size_t start_;
};

}  // namespace morvek::test

// EXPECT_NO_ALLOCATION(statement): the statement runs once and must not call operator new.
#define EXPECT_NO_ALLOCATION(statement)                                             \
    do {                                                                            \
        ::morvek::test::AllocationProbe morvek_probe_;                              \
        statement;                                                                  \
        EXPECT_EQ(morvek_probe_.allocations(), 0u) << "allocated in: " #statement;  \
    } while (false)
