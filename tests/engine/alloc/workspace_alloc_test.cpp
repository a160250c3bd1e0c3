/*
 * Tests the allocation counter itself, then two small entry points. The counter must count each C
 * allocator, realloc in both its roles, and a direct operator new exactly once, along with their
 * releases. Eigen's dynamic matrices must reach the counter once Eigen's heap is allowed, and must
 * abort the test inside a probe. The last test runs validate_base_state and the pose check under
 * EXPECT_NO_ALLOCATION.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "alloc/allocation_counter.hpp"
#include "robot/pose_check.hpp"
#include "robot/workspace.hpp"

namespace morvek {
namespace {

// Every way of taking heap memory is counted, through function pointers the compiler cannot see through (so no
// allocation is elided), and each release is counted too.
TEST(NoAllocation, CounterSeesEveryAllocator) {
    using Allocate = void* (*)();
    // Each volatile pointer must be read at every call, so the compiler cannot treat the call as a
    // known allocation and remove it.
    static void* (*volatile c_malloc)(std::size_t) = std::malloc;
    static void* (*volatile c_calloc)(std::size_t, std::size_t) = std::calloc;
    static void* (*volatile c_realloc)(void*, std::size_t) = std::realloc;
    static void* (*volatile c_aligned_alloc)(std::size_t, std::size_t) = std::aligned_alloc;
    static void (*volatile c_free)(void*) = std::free;
    const std::array<std::pair<const char*, Allocate>, 5> allocators{{
        {"malloc", [] { return c_malloc(40); }},
        {"calloc", [] { return c_calloc(5, 8); }},
        {"realloc of null", [] { return c_realloc(nullptr, 40); }},
        {"aligned_alloc", [] { return c_aligned_alloc(64, 128); }},
        {"posix_memalign", [] {
             void* memory = nullptr;
             // posix_memalign is called directly; on failure the lambda returns null, which the
             // ASSERT below reports.
             return posix_memalign(&memory, 64, 128) == 0 ? memory : nullptr;
         }},
    }};
    // Each allocator gets a fresh probe, so each expects exactly one allocation and, after free,
    // one release.
    for (const auto& [name, allocate] : allocators) {
        test::AllocationProbe probe;
        void* memory = allocate();
        ASSERT_NE(memory, nullptr) << name;
        EXPECT_EQ(probe.allocations(), 1u) << name;
        c_free(memory);
        EXPECT_EQ(probe.releases(), 1u) << name;
    }

    test::AllocationProbe probe;
    void* memory = c_malloc(16);
    // Growing 16 bytes to 4096 counts as a second allocation and one release of the old block,
    // giving 2 and 1.
    memory = c_realloc(memory, 4096);
    EXPECT_EQ(probe.allocations(), 2u) << "realloc";
    EXPECT_EQ(probe.releases(), 1u) << "realloc";
    c_free(memory);
    memory = ::operator new(16);  // a direct call, which the compiler may not elide
    ::operator delete(memory);
    // The tallies so far: malloc, realloc and new make 3 allocations; realloc, free and delete
    // make 3 releases.
    EXPECT_EQ(probe.allocations(), 3u) << "operator new";
    EXPECT_EQ(probe.releases(), 3u) << "operator delete";
}

Eigen::Index sum_of_dynamic_matrix(Eigen::Index size) {
    // A 40 by 40 matrix of ones is one heap block of 1600 doubles, whose sum is 1600.
    Eigen::MatrixXd matrix = Eigen::MatrixXd::Ones(size, size);
    return static_cast<Eigen::Index>(matrix.sum());
}

// Eigen takes its heap with std::malloc, which the counter sees once Eigen's own check lets it through.
TEST(NoAllocation, CounterSeesEigensHeap) {
    test::AllocationProbe probe;
    // This re-allows the Eigen heap that the probe just forbade. The probe's destructor still
    // restores the setting it saved.
    Eigen::internal::set_is_malloc_allowed(true);
    EXPECT_EQ(sum_of_dynamic_matrix(40), 1600);
    // One allocation for the matrix, and one release when it is destroyed before the function
    // returns.
    EXPECT_EQ(probe.allocations(), 1u);
    EXPECT_EQ(probe.releases(), 1u);
}

TEST(NoAllocationDeathTest, EigensHeapIsForbiddenInsideTheProbe) {
    // Without re-allowing the heap, Eigen's check fails inside the probe and the process dies. The
    // output must contain Eigen's heap message.
    EXPECT_DEATH(
        {
            test::AllocationProbe probe;
            (void)sum_of_dynamic_matrix(40);
        },
        "heap allocation is forbidden");
}

TEST(NoAllocation, ValidateBaseStateAndThePoseCheck) {
    // An identity quaternion (x, y, z, w = 0, 0, 0, 1) and translation 1, 2, 3, all finite, so
    // validation succeeds.
    const std::array<double, 7> frame{0, 0, 0, 1, 1, 2, 3};
    const std::array<double, 6> velocity{};
    const std::array<double, 6> acceleration{};
    EXPECT_NO_ALLOCATION((void)validate_base_state(frame, velocity, acceleration));
    // The quaternion 0, 0, 3, 4 has norm 5, not 1. Inside the probe, the expression below picks
    // either pose or the identity through pose_is_usable and normalises the result.
    const Isometry pose{{0.0, 0.0, 3.0, 4.0}, Vec3(1, 2, 3)};
    EXPECT_NO_ALLOCATION((void)normalise_pose(pose_is_usable(pose) ? pose : Isometry::identity()));
}

}  // namespace
}  // namespace morvek
