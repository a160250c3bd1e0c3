/*
 * Exercises the link-load buffer (store, add, remove, clear) and aggregate_loads, which folds a
 * list of load records into per-link wrenches. Each buffer test makes a buffer for L links with
 * new_load_buffer, changes it only through those free functions and then checks it with
 * consistent(), so even refused or unusual calls are shown to leave the buffer whole. The
 * aggregation tests pass L, the model id, the records and an output span of L − 1 wrenches, and
 * read the root's wrench from the returned result.
 */
#include "robot/loads.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <random>
#include <vector>

#include "robot/dynamics/aggregate_loads.hpp"

namespace morvek {
namespace {

// Model id used by every buffer here; kModel + 1 serves as a foreign model.
constexpr std::uint64_t kModel = 41;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Six consecutive numbers from base; the loads read the first three as torque and the last three
// as force, so wrench(10) gives torque (10, 11, 12) and force (13, 14, 15).
std::array<double, 6> wrench(double base) { return {base, base + 1, base + 2, base + 3, base + 4, base + 5}; }

// The buffer's invariants: one slot per link, slots and records pointing at each other one to one, records for
// this model with finite numbers, and the room for L records kept.
::testing::AssertionResult consistent(const LoadBuffer& buffer, std::size_t link_count) {
    if (buffer.slot_of_link.size() != link_count) return ::testing::AssertionFailure() << "slot count changed";
    // Capacity for L records must survive every operation, including clear and remove.
    if (buffer.entries.capacity() < link_count) return ::testing::AssertionFailure() << "room lost";
    std::size_t occupied = 0;
    for (std::size_t k = 0; k < link_count; ++k) {
        const std::uint64_t slot = buffer.slot_of_link[k];
        if (slot == LoadBuffer::kNoSlot) continue;
        ++occupied;
        // Each occupied slot must index an existing record for link k; since one record names only
        // one link, no two slots can share it.
        if (slot >= buffer.entries.size() || buffer.entries[slot].link.link_index != k)
            return ::testing::AssertionFailure() << "slot of link " << k << " points elsewhere";
    }
    // With every slot checked above, equal counts leave no record that no slot reaches.
    if (occupied != buffer.entries.size()) return ::testing::AssertionFailure() << "records without a slot";
    for (const LoadRecord& record : buffer.entries) {
        if (record.link.model_id != buffer.model_id) return ::testing::AssertionFailure() << "foreign record";
        if (!record.torque.allFinite() || !record.force.allFinite())
            return ::testing::AssertionFailure() << "non-finite record";
    }
    return ::testing::AssertionSuccess();
}

// Link index of each record in storage order, which shows where store, add and remove placed
// records.
std::vector<std::uint64_t> links_in_order(const LoadBuffer& buffer) {
    std::vector<std::uint64_t> links;
    for (const LoadRecord& record : buffer.entries) links.push_back(record.link.link_index);
    return links;
}

TEST(LoadBuffer, StoreOverwritesInPlaceAndRemoveMovesTheLastRecord) {
    LoadBuffer buffer = new_load_buffer(5, kModel);
    // Kept to show at the end that the records never moved to new storage.
    const auto* storage = buffer.entries.data();
    for (std::uint64_t link : {1, 2, 3}) ASSERT_TRUE(store_load(buffer, {kModel, link}, wrench(link)).ok());
    // Storing for a link that already has a record overwrites it where it stands, so the order
    // stays 1, 2, 3 and entry 0 now holds wrench(10).
    ASSERT_TRUE(store_load(buffer, {kModel, 1}, wrench(10)).ok());
    EXPECT_EQ(links_in_order(buffer), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(buffer.entries[0].force, Vec3(13, 14, 15));

    // Removing link 1 moves the last record (link 3) into the freed position, giving 3, 2.
    ASSERT_TRUE(remove_load(buffer, {kModel, 1}).ok());
    EXPECT_EQ(links_in_order(buffer), (std::vector<std::uint64_t>{3, 2}));
    // Index 4 is below L = 5, a valid link without a record; index L itself is refused further
    // down.
    ASSERT_TRUE(remove_load(buffer, {kModel, 4}).ok());  // no load there: nothing happens
    EXPECT_EQ(links_in_order(buffer), (std::vector<std::uint64_t>{3, 2}));
    EXPECT_TRUE(consistent(buffer, 5));

    clear_loads(buffer);
    EXPECT_TRUE(buffer.entries.empty());
    EXPECT_TRUE(consistent(buffer, 5));
    // Filling all L links after a clear must fit the room reserved at creation, so the data
    // pointer stays put.
    for (std::uint64_t link = 0; link < 5; ++link) ASSERT_TRUE(store_load(buffer, {kModel, link}, wrench(0)).ok());
    EXPECT_EQ(buffer.entries.data(), storage) << "the records' storage moved";
}

TEST(LoadBuffer, AddAccumulatesAndRefusesOverflow) {
    LoadBuffer buffer = new_load_buffer(3, kModel);
    ASSERT_TRUE(add_load(buffer, {kModel, 2}, wrench(1)).ok());  // no load yet: a plain store
    ASSERT_TRUE(add_load(buffer, {kModel, 1}, wrench(0)).ok());
    // Adding to an existing record sums each component: wrench(1) + wrench(10) gives torque (1+10,
    // 2+11, 3+12) = (11, 13, 15) and force (17, 19, 21); a new link is appended after the existing
    // ones.
    ASSERT_TRUE(add_load(buffer, {kModel, 2}, wrench(10)).ok());
    EXPECT_EQ(links_in_order(buffer), (std::vector<std::uint64_t>{2, 1}));
    EXPECT_EQ(buffer.entries[0].torque, Vec3(11, 13, 15));
    EXPECT_EQ(buffer.entries[0].force, Vec3(17, 19, 21));

    // 1e308 in the force's x; a second addition would reach 2e308, beyond the largest double.
    const std::array<double, 6> huge{0, 0, 0, 1e308, 0, 0};
    ASSERT_TRUE(add_load(buffer, {kModel, 0}, huge).ok());
    // The overflowing add is refused and link 0's record, third in storage, keeps its single
    // 1e308.
    Status status = add_load(buffer, {kModel, 0}, huge);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), "numerical failure in load aggregation");
    EXPECT_EQ(buffer.entries[2].force, Vec3(1e308, 0, 0));
    EXPECT_TRUE(consistent(buffer, 3));
}

TEST(LoadBuffer, RandomOperationsKeepTheInvariants) {
    constexpr std::size_t kLinks = 6;
    LoadBuffer buffer = new_load_buffer(kLinks, kModel);
    // Fixed seed, so each run repeats the same 300 steps.
    std::mt19937 random(5);
    for (int step = 0; step < 300; ++step) {
        const std::uint64_t link = random() % (kLinks + 1);  // one past the end now and then
        // About one call in ten names a foreign model, which every operation should refuse.
        const std::uint64_t model = random() % 10 == 0 ? kModel + 1 : kModel;
        // Of seven outcomes, one clears, two remove, one adds and three store; results are
        // discarded since only the invariants matter here.
        switch (random() % 7) {
            case 0: clear_loads(buffer); break;
            case 1:
            case 2: (void)remove_load(buffer, {model, link}); break;
            case 3: (void)add_load(buffer, {model, link}, wrench(step)); break;
            default: (void)store_load(buffer, {model, link}, wrench(step)); break;
        }
        ASSERT_TRUE(consistent(buffer, kLinks)) << "after step " << step;
    }
}

TEST(LoadBuffer, RefusedOperationsChangeNothing) {
    LoadBuffer buffer = new_load_buffer(3, kModel);
    ASSERT_TRUE(store_load(buffer, {kModel, 2}, wrench(1)).ok());
    std::array<double, 6> bad = wrench(0);
    // Position 4 of the six numbers is the force's y.
    bad[4] = kNaN;
    struct Case {
        const char* what;
        LinkId link;
        std::array<double, 6> numbers;
        std::string message;
    };
    // The third case shows the identifier is checked before the numbers: a foreign id with a NaN
    // reports the id fault.
    const std::vector<Case> cases{
        {"another model", {kModel + 1, 1}, wrench(0), "link identifier does not belong to this robot model"},
        {"index L", {kModel, 3}, wrench(0), "link identifier does not belong to this robot model"},
        {"foreign id before bad numbers", {kModel + 1, 2}, bad, "link identifier does not belong to this robot model"},
        {"non-finite number", {kModel, 2}, bad, "load contains a non-finite value"},
    };
    for (const Case& c : cases) {
        // Both writing operations must refuse alike, and after each the lone record for link 2
        // still holds wrench(1)'s torque (1, 2, 3).
        for (const auto& operation : {store_load, add_load}) {
            Status status = operation(buffer, c.link, c.numbers);
            ASSERT_FALSE(status.ok()) << c.what;
            EXPECT_EQ(status.error().message(), c.message) << c.what;
            ASSERT_EQ(buffer.entries.size(), 1u);
            EXPECT_EQ(buffer.entries[0].torque, Vec3(1, 2, 3)) << c.what;
        }
    }
    // Unlike a valid link without a record, which remove accepts, index L and a foreign model are
    // refused.
    EXPECT_FALSE(remove_load(buffer, {kModel, 3}).ok());
    EXPECT_FALSE(remove_load(buffer, {kModel + 1, 2}).ok());
    EXPECT_EQ(buffer.entries.size(), 1u);
    EXPECT_TRUE(consistent(buffer, 3));
}

// Record for a link of the given model, kModel unless stated.
LoadRecord record(std::uint64_t link, Vec3 torque, Vec3 force, std::uint64_t model = kModel) {
    return {{model, link}, torque, force};
}

TEST(AggregateLoads, SumsPerLinkAndKeepsTheRootApart) {
    // Four links: link k > 0 lands in entry k − 1.
    std::vector<Force> wrenches(3, {Vec3(9, 9, 9), Vec3(9, 9, 9)});
    // The two link-2 records sum to torque (2, 1, 0) and force (0, 2, 3) in entry 1; link 3 lands
    // in entry 2; link 0 is returned apart; link 1 has no record, so entry 0, preset to 9s, must
    // come back zero.
    const std::vector<LoadRecord> loads{record(2, Vec3(1, 0, 0), Vec3(0, 2, 0)), record(0, Vec3(0, 0, 5), Vec3(1, 1, 1)),
                                        record(2, Vec3(1, 1, 0), Vec3(0, 0, 3)), record(3, Vec3::Zero(), Vec3(4, 0, 0))};
    const auto root = aggregate_loads(4, kModel, loads, wrenches);
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root->angular, Vec3(0, 0, 5));
    EXPECT_EQ(root->linear, Vec3(1, 1, 1));
    // The preset 9s are replaced, showing every entry is overwritten and not only those with
    // loads.
    EXPECT_EQ(wrenches[0].stacked(), Vec6::Zero());
    EXPECT_EQ(wrenches[1].angular, Vec3(2, 1, 0));
    EXPECT_EQ(wrenches[1].linear, Vec3(0, 2, 3));
    EXPECT_EQ(wrenches[2].linear, Vec3(4, 0, 0));

    // An empty list clears what was there.
    const auto none = aggregate_loads(4, kModel, {}, wrenches);
    // The root's result is zero as well.
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->stacked(), Vec6::Zero());
    for (const Force& w : wrenches) EXPECT_EQ(w.stacked(), Vec6::Zero());

    // Without joints every load is a root load.
    const auto single = aggregate_loads(1, kModel, {{record(0, Vec3(1, 2, 3), Vec3(4, 5, 6))}}, {});
    // With L = 1 the output span is empty and link 0's record only feeds the returned root wrench.
    ASSERT_TRUE(single.ok());
    EXPECT_EQ(single->linear, Vec3(4, 5, 6));
}

TEST(AggregateLoads, RefusesBadRecords) {
    // Two of these summed on one link or on the root give 2e308, beyond the largest double.
    const Vec3 huge(1e308, 0, 0);
    struct Case {
        const char* what;
        std::vector<LoadRecord> loads;
        std::string message;
    };
    // L = 4 here, so index 4 is out of range; the last case puts a NaN record before one with
    // index 7 and expects the NaN fault, so records are checked in list order and the first fault
    // is reported.
    const std::vector<Case> cases{
        {"another model, valid index", {record(1, Vec3::Zero(), Vec3::Zero(), kModel + 1)},
         "link identifier does not belong to this robot model"},
        {"index L", {record(4, Vec3::Zero(), Vec3::Zero())}, "link identifier does not belong to this robot model"},
        {"link checked before numbers", {record(4, Vec3(kNaN, 0, 0), Vec3::Zero())},
         "link identifier does not belong to this robot model"},
        {"non-finite torque", {record(1, Vec3(0, 0, kNaN), Vec3::Zero())}, "load contains a non-finite value"},
        {"overflowing sum on one link", {record(2, Vec3::Zero(), huge), record(2, Vec3::Zero(), huge)},
         "numerical failure in load aggregation"},
        {"overflowing sum on the root", {record(0, huge, Vec3::Zero()), record(0, huge, Vec3::Zero())},
         "numerical failure in load aggregation"},
        {"first failure wins", {record(1, Vec3(kNaN, 0, 0), Vec3::Zero()), record(7, Vec3::Zero(), Vec3::Zero())},
         "load contains a non-finite value"},
    };
    for (const Case& c : cases) {
        // A fresh output per case; only the error is compared, not what the span holds after a
        // refusal.
        std::vector<Force> wrenches(3);
        const auto result = aggregate_loads(4, kModel, c.loads, wrenches);
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.error().message(), c.message) << c.what;
    }

    // The same huge values on two different links pass.
    std::vector<Force> wrenches(3);
    // Each link's sum holds a single 1e308, so nothing overflows.
    EXPECT_TRUE(aggregate_loads(4, kModel, {{record(1, Vec3::Zero(), huge), record(2, Vec3::Zero(), huge)}}, wrenches).ok());
}

}  // namespace
}  // namespace morvek
