/*
 * Answers two questions about a loaded model: the index of a link found by name with a linear scan
 * from link 0, and whether the root link's mass allows a floating base.
 */
#include "robot/model_queries.hpp"

#include <string>

namespace morvek {

Result<std::uint64_t> find_link(const RobotModel& model, std::string_view name) {
    for (std::size_t index = 0; index < model.links.size(); ++index) {
        if (model.links[index].name == name) return std::uint64_t{index};
    }
    return errors::UnknownLink{std::string(name)};
}

Status check_floating_base_root(const RobotModel& model) {
    MORVEK_INVARIANT(!model.links.empty(), "a loaded model has a root link");
    const Link& root = model.links[0];
    if (root.mass > 0.0) return {};
    return errors::InvalidModel{"floating-base root link " + root.name + " must have positive mass"};
}

}  // namespace morvek
