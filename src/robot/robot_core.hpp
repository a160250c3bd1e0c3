// The per-robot state that every computation works on: scratch memory, the shared model and the cached poses.
// It is used by one thread at a time, under its robot's lock.
#pragma once

#include <memory>
#include <vector>

#include "robot/model.hpp"
#include "robot/workspace.hpp"

namespace morvek {

struct RobotCore {
    Workspace workspace;
    std::shared_ptr<const RobotModel> model;
    Isometry base_frame;               // world_T_base of a fixed base; unused by a floating base
    std::vector<Isometry> link_poses;  // L entries, written by the all-link-poses computation

    // A fresh core for `model`: new workspace, identity base frame and link poses.
    static RobotCore create(std::shared_ptr<const RobotModel> model) {
        RobotCore core{allocate_workspace(model->joint_count(), model->dof_count()), model, Isometry::identity(),
                       std::vector<Isometry>(model->link_count(), Isometry::identity())};
        return core;
    }
};

}  // namespace morvek
