#include <gtest/gtest.h>

#include <array>

#include "alloc/allocation_counter.hpp"
#include "robot/workspace.hpp"

namespace morvek {
namespace {

TEST(NoAllocation, CounterSeesAllocations) {
    test::AllocationProbe probe;
    void* memory = ::operator new(16);  // a direct call, which the compiler may not elide
    ::operator delete(memory);
    EXPECT_EQ(probe.allocations(), 1u);
}

TEST(NoAllocation, ValidateBaseState) {
    const std::array<double, 7> frame{0, 0, 0, 1, 1, 2, 3};
    const std::array<double, 6> velocity{};
    const std::array<double, 6> acceleration{};
    EXPECT_NO_ALLOCATION((void)validate_base_state(frame, velocity, acceleration));
}

}  // namespace
}  // namespace morvek
