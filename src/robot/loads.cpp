/*
 * Keeps at most one wrench per link in a dense vector, with slot_of_link mapping each link index
 * to its record's position or to kNoSlot. store_load overwrites or appends. add_load sums into the
 * stored wrench and hands the result to store_load. remove_load fills the hole with the last
 * record, and clear_loads resets only the slots that hold records. Every check runs before any
 * write, so a failing call leaves the buffer as it was.
 */
#include "robot/loads.hpp"

#include <array>

#include "robot/checks.hpp"

namespace morvek {
namespace {

bool belongs(const LoadBuffer& buffer, const LinkId& link) {
    // The range check also keeps the later slot_of_link[link.link_index] accesses in bounds.
    return link.model_id == buffer.model_id && link.link_index < buffer.slot_of_link.size();
}

}  // namespace

LoadBuffer new_load_buffer(std::uint64_t link_count, std::uint64_t model_id) {
    LoadBuffer buffer;
    buffer.slot_of_link.assign(link_count, LoadBuffer::kNoSlot);
    // Capacity L, together with at most one record per link, is what the invariant in store_load
    // relies on.
    buffer.entries.reserve(link_count);
    buffer.model_id = model_id;
    return buffer;
}

Status store_load(LoadBuffer& buffer, const LinkId& link, std::span<const double, 6> wrench) {
    if (!belongs(buffer, link)) return errors::InvalidLinkId{};
    if (!all_finite(wrench)) return non_finite("load");

    const Vec3 torque(wrench[0], wrench[1], wrench[2]);
    const Vec3 force(wrench[3], wrench[4], wrench[5]);
    // A reference, so assigning to it updates the map.
    std::uint64_t& slot = buffer.slot_of_link[link.link_index];
    if (slot == LoadBuffer::kNoSlot) {
        // At most one record per link and room for L: this never reallocates.
        MORVEK_INVARIANT(buffer.entries.size() < buffer.entries.capacity(), "load buffer has no room left");
        // The new record's position is the current size, taken before the push.
        slot = buffer.entries.size();
        buffer.entries.push_back({link, torque, force});
    } else {
        MORVEK_INVARIANT(slot < buffer.entries.size(), "load slot outside the entries");
        buffer.entries[slot].torque = torque;
        buffer.entries[slot].force = force;
    }
    return {};
}

Status add_load(LoadBuffer& buffer, const LinkId& link, std::span<const double, 6> wrench) {
    if (!belongs(buffer, link)) return errors::InvalidLinkId{};
    if (!all_finite(wrench)) return non_finite("load");

    const std::uint64_t slot = buffer.slot_of_link[link.link_index];
    if (slot == LoadBuffer::kNoSlot) return store_load(buffer, link, wrench);
    MORVEK_INVARIANT(slot < buffer.entries.size(), "load slot outside the entries");
    const LoadRecord& stored = buffer.entries[slot];
    // For example, a stored force x of 2 plus 3 gives 5. Two values of 1e308 sum to infinity and
    // are rejected below, leaving the buffer untouched.
    std::array<double, 6> sums{};
    for (int k = 0; k < 3; ++k) {
        sums[k] = stored.torque[k] + wrench[k];
        sums[3 + k] = stored.force[k] + wrench[3 + k];
    }
    if (!all_finite(sums)) return errors::NumericalFailure{"load aggregation"};
    // The sums are finite here, so store_load overwrites the existing slot in place.
    return store_load(buffer, link, sums);
}

Status remove_load(LoadBuffer& buffer, const LinkId& link) {
    if (!belongs(buffer, link)) return errors::InvalidLinkId{};
    std::uint64_t& slot = buffer.slot_of_link[link.link_index];
    // A link without a load is not an error.
    if (slot == LoadBuffer::kNoSlot) return {};

    const std::uint64_t freed = slot;
    const std::uint64_t last = buffer.entries.size() - 1;
    MORVEK_INVARIANT(freed <= last, "load slot outside the entries");
    // With entries [A, B, C], removing A moves C to position 0, points C's slot at 0 and pops,
    // leaving [C, B]. When the removed record is last, only the pop is needed.
    if (freed != last) {
        buffer.entries[freed] = buffer.entries[last];
        const std::uint64_t moved_link = buffer.entries[freed].link.link_index;
        MORVEK_INVARIANT(moved_link < buffer.slot_of_link.size(), "load record for a link outside the model");
        buffer.slot_of_link[moved_link] = freed;
    }
    buffer.entries.pop_back();
    // Cleared after the moved record's slot is updated; the moved record is always another link's.
    slot = LoadBuffer::kNoSlot;
    return {};
}

void clear_loads(LoadBuffer& buffer) {
    // Visits only the stored records rather than all L slots; clear keeps the capacity.
    for (const LoadRecord& record : buffer.entries) {
        MORVEK_INVARIANT(record.link.link_index < buffer.slot_of_link.size(), "load record for a link outside the model");
        buffer.slot_of_link[record.link.link_index] = LoadBuffer::kNoSlot;
    }
    buffer.entries.clear();
}

}  // namespace morvek
