/*
 * Checks external loads and sums them first per link and then per moving body.
 * aggregate_body_loads calls aggregate_loads, copies each DOF's joint sum into its body, then
 * folds in the sums of merged links.
 */
#include "robot/dynamics/aggregate_loads.hpp"

#include <algorithm>

#include "robot/checks.hpp"

namespace morvek {
Result<Force> aggregate_loads(std::uint64_t link_count, std::uint64_t model_id, std::span<const LoadRecord> loads,
                              std::span<Force> link_wrenches) {
    for (Force& wrench : link_wrenches) wrench = Force::zero();
    Force root_load = Force::zero();

    for (const LoadRecord& record : loads) {
        if (record.link.model_id != model_id) return errors::InvalidLinkId{};
        if (record.link.link_index >= link_count) return errors::InvalidLinkId{};
        if (!all_finite(record.torque) || !all_finite(record.force)) return non_finite("load");

        Force* target = &root_load;
        if (record.link.link_index != 0) {
            // Link k sits at entry k − 1 because joint j is the one whose child is link j + 1; for
            // example, link 3 goes to entry 2.
            const std::uint64_t joint = record.link.link_index - 1;
            MORVEK_INVARIANT(joint < link_wrenches.size(), "load for a link outside the load workspace");
            target = &link_wrenches[joint];
        }
        target->angular += record.torque;
        target->linear += record.force;
        // Finite inputs can still overflow when summed: two forces of 1e308 give infinity.
        if (!all_finite(target->angular) || !all_finite(target->linear))
            return errors::NumericalFailure{"load aggregation"};
    }
    return root_load;
}

Status aggregate_body_loads(const RobotModel& model, std::span<const LoadRecord> loads, std::span<Force> link_wrenches,
                            std::span<Force> body_forces) {
    const std::size_t dof_count = model.dof_count();
    MORVEK_INVARIANT(body_forces.size() > dof_count && link_wrenches.size() == model.joint_count(),
                     "load workspace not sized for the model");
    if (loads.empty()) {
        // Only body_forces is cleared here; link_wrenches keeps whatever it held.
        std::fill_n(body_forces.begin(), dof_count + 1, Force{});
        return {};
    }
    auto root_load = aggregate_loads(model.link_count(), model.model_id, loads, link_wrenches);
    if (!root_load) return std::move(root_load).error();

    body_forces[0] = *root_load;
    // Plain assignment sets each body's starting value, so it must run before the merged-link
    // additions below.
    for (std::size_t d = 0; d < dof_count; ++d) body_forces[d + 1] = link_wrenches[model.dof_joints[d]];
    for (const std::uint64_t link : model.merged_links) {
        const LinkPlacement& placement = model.link_placements[link];
        // Each merged link's wrench is moved from its link axes into its body's frame before it is
        // added.
        body_forces[placement.body] += placement.body_T_link.apply(link_wrenches[link - 1]);
    }
    return {};
}

}  // namespace morvek
