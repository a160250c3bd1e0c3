// Validates a list of external loads and sums them per link.
//
// link_wrenches (J entries, entry j for joint j and its child link j + 1) is zeroed, then each record's
// torque and force are added, in list order, to the entry of its link (link k > 0 goes to entry k − 1);
// loads on the root link are summed into the returned root load instead. All wrenches are in the axes of
// their link, torques about its origin.
//
// Each record is checked in turn: its model_id against `model_id`, then its link index against
// `link_count` (both InvalidLinkId), then its six numbers (NonFiniteInput "load"); after the addition a
// non-finite sum fails with NumericalFailure "load aggregation". The first failure ends the call and leaves
// the partial sums in link_wrenches.
#pragma once

#include <cstdint>
#include <span>

#include "robot/errors.hpp"
#include "robot/loads.hpp"
#include "robot/model.hpp"
#include "robot/spatial.hpp"

namespace morvek {

Result<Force> aggregate_loads(std::uint64_t link_count, std::uint64_t model_id, std::span<const LoadRecord> loads,
                              std::span<Force> link_wrenches);

// The loads per moving body (robot/model.hpp, MovingBody): aggregate_loads into link_wrenches (J entries), with
// its checks and failures, then each link's sum moved into its body's frame and added to body_forces[b] (N + 1
// entries, body 0 the root's). An empty list only zeroes body_forces.
Status aggregate_body_loads(const RobotModel& model, std::span<const LoadRecord> loads, std::span<Force> link_wrenches,
                            std::span<Force> body_forces);

}  // namespace morvek
