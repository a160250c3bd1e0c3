#include "robot/dynamics/aggregate_loads.hpp"

#include <cmath>

namespace morvek {
namespace {

bool is_all_finite(const Vec3& a, const Vec3& b) { return a.allFinite() && b.allFinite(); }

}  // namespace

Result<SpatialVector> aggregate_loads(std::uint64_t link_count, std::uint64_t model_id,
                                      std::span<const LoadRecord> loads, std::span<SpatialVector> link_wrenches) {
    for (SpatialVector& wrench : link_wrenches) wrench = SpatialVector::zero();
    SpatialVector root_load = SpatialVector::zero();

    for (const LoadRecord& record : loads) {
        if (record.link.model_id != model_id) return errors::InvalidLinkId{};
        if (record.link.link_index >= link_count) return errors::InvalidLinkId{};
        if (!is_all_finite(record.torque, record.force)) return non_finite("load");

        SpatialVector* target = &root_load;
        if (record.link.link_index != 0) {
            const std::uint64_t joint = record.link.link_index - 1;
            MORVEK_INVARIANT(joint < link_wrenches.size(), "load for a link outside the load workspace");
            target = &link_wrenches[joint];
        }
        target->angular += record.torque;
        target->linear += record.force;
        if (!is_all_finite(target->angular, target->linear)) return errors::NumericalFailure{"load aggregation"};
    }
    return root_load;
}

}  // namespace morvek
