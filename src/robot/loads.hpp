// External loads: the engine form of one load and the reusable per-model load store.
//
// A load on link k is a wrench in link k's axes: a torque about link k's origin, then a force. It is the
// wrench the link applies to its surroundings, so the dynamics passes add it, sign unchanged, to the link's
// inertial wrench and the generalized forces gain J_kᵀ · load (the external wrench acting on the link is
// its negative). Several loads on one link add up. A load on the root link reaches only the base wrench.
//
// LoadBuffer keeps, at all times:
//   1. slot_of_link has exactly L entries (the model's link count);
//   2. slot_of_link[k] is kNoSlot or a position s < entries.size() with entries[s].link.link_index == k;
//   3. every record is pointed to by exactly one slot, so a link has at most one record;
//   4. every record carries the buffer's model_id, a link index below L and six finite numbers;
//   5. entries are in the order links first received a load; a removal moves the last record into the
//      freed position.
// entries has room for L records from creation, so no operation on the buffer allocates.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "robot/errors.hpp"
#include "robot/model.hpp"
#include "robot/spatial.hpp"

namespace morvek {

struct LoadRecord {
    LinkId link;
    Vec3 torque = Vec3::Zero();  // about the link origin, link axes
    Vec3 force = Vec3::Zero();   // link axes

    Force wrench() const { return {torque, force}; }
};

struct LoadBuffer {
    static constexpr std::uint64_t kNoSlot = std::numeric_limits<std::uint64_t>::max();

    std::vector<std::uint64_t> slot_of_link;  // L entries: position in `entries`, or kNoSlot
    std::vector<LoadRecord> entries;          // at most L, capacity L
    std::uint64_t model_id = 0;
};

// L empty slots, no entries (room for L), the given model identifier. Cannot fail.
LoadBuffer new_load_buffer(std::uint64_t link_count, std::uint64_t model_id);

// Sets the load of `link` to `wrench` (torque x, y, z, then force x, y, z): overwrites the link's record in
// place, or appends a new one. Fails with InvalidLinkId (another model, or an index not below L), then
// NonFiniteInput "load"; a failure changes nothing.
Status store_load(LoadBuffer& buffer, const LinkId& link, std::span<const double, 6> wrench);

// Adds `wrench` to the load of `link` (a link without a load gets `wrench`). Fails with InvalidLinkId, then
// NonFiniteInput "load" for the given numbers, then NumericalFailure "load aggregation" when a sum overflows;
// a failure changes nothing.
Status add_load(LoadBuffer& buffer, const LinkId& link, std::span<const double, 6> wrench);

// Drops the load of `link`, if it has one: the last record moves into the freed position and its slot
// follows it. Fails with InvalidLinkId as store_load does; a failure changes nothing.
Status remove_load(LoadBuffer& buffer, const LinkId& link);

// Drops every load; the room for L records stays.
void clear_loads(LoadBuffer& buffer);

}  // namespace morvek
