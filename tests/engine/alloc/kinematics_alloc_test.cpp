/*
 * Checks that forward kinematics, twists, accelerations, Jacobians and their derivatives, and
 * inverse kinematics neither allocate nor free. It uses a branched fixture and a 7-DoF arm.
 * Inputs, outputs and the RobotCore are set up before each probe, and the workspace's chain and
 * frames arrays are passed in as scratch. Some calls get buffers of the wrong length, so the
 * refusal path is measured as well.
 */
#include <gtest/gtest.h>

#include <vector>

#include "alloc/allocation_counter.hpp"
#include "robot/kinematics/forward_kinematics.hpp"
#include "robot/kinematics/inverse_kinematics.hpp"
#include "robot/kinematics/jacobian.hpp"
#include "robot/kinematics/kinematics_fixtures.hpp"

namespace morvek {
namespace fx = test::kinematics;
namespace {

TEST(NoAllocation, KinematicsEntries) {
    const auto model = fx::load_fixture("branched.urdf");
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    // A non-identity base frame, so the base pose enters every result.
    core.base_frame = fx::make_pose(Vec3(0.1, 0.2, -0.3), Vec3(1, 2, 3));
    const std::size_t n = model->dof_count();
    const auto q = fx::sample(n, 0.5, 1);
    const auto qd = fx::sample(n, 0.5, 2);
    const auto qdd = fx::sample(n, 0.5, 3);
    const LinkId tip = fx::link_id(*model, "tip");
    const Isometry tool = fx::make_pose(Vec3(0.1, 0, 0), Vec3(0, 0.1, 0));
    const SpatialVector twist{Vec3(0.1, 0.2, 0.3), Vec3(0.4, 0.5, 0.6)};
    BaseState base;
    base.frame = core.base_frame;
    base.velocity = twist;
    base.acceleration = twist;
    // A fixed-base Jacobian has 6 by n entries; the floating one adds six base columns, 36 more
    // entries.
    std::vector<double> jacobian(6 * n), floating(6 * n + 36);
    Workspace& ws = core.workspace;

    EXPECT_NO_ALLOCATION((void)compute_link_pose(*model, core.base_frame, q, tip, ws.chain));
    EXPECT_NO_ALLOCATION((void)compute_all_link_poses(*model, core.base_frame, q, ws.frames, core.link_poses));
    EXPECT_NO_ALLOCATION((void)compute_link_twist(*model, core.base_frame, twist, q, qd, tip, tool, ws.chain));
    EXPECT_NO_ALLOCATION(
        (void)compute_link_acceleration(*model, core.base_frame, twist, twist, q, qd, qdd, tip, ws.chain));
    EXPECT_NO_ALLOCATION((void)compute_jacobian_fixed(core, q, tip, jacobian));
    EXPECT_NO_ALLOCATION((void)compute_jacobian_floating(core, base, q, tip, floating));
    EXPECT_NO_ALLOCATION((void)compute_jacobian_derivative_fixed(core, q, qd, tip, jacobian));
    EXPECT_NO_ALLOCATION((void)compute_jacobian_derivative_floating(core, base, q, qd, tip, floating));
    // Failures carry no owned text either.
    EXPECT_NO_ALLOCATION((void)compute_jacobian_fixed(core, qd, tip, floating));
    EXPECT_NO_ALLOCATION((void)compute_link_pose(*model, core.base_frame, jacobian, tip, ws.chain));
}

TEST(NoAllocation, InverseKinematics) {
    const auto model = fx::load_fixture("arm7.urdf");
    ASSERT_TRUE(model);
    RobotCore core = RobotCore::create(model);
    const std::size_t n = model->dof_count();
    const auto goal = fx::sample(n, 0.8, 4);
    // start is built from goal and a smaller sample of scale 0.1.
    const auto start = fx::along(goal, fx::sample(n, 0.1, 5), 1.0);
    const LinkId flange = fx::link_id(*model, "flange");
    // The target is the flange pose at goal, computed outside any probe, so a joint solution
    // reaching it exists.
    auto target = compute_link_pose(*model, core.base_frame, goal, flange, core.workspace.chain);
    ASSERT_TRUE(target.ok());
    std::vector<double> out(n);
    IkOptions few;
    // With one iteration the solver may stop before converging. Its status is not checked; only
    // the absence of heap use is.
    few.max_iterations = 1;

    Status solved;
    // Default options are expected to succeed from start.
    EXPECT_NO_ALLOCATION(solved = solve_inverse_kinematics(core, start, flange, *target, IkOptions{}, out));
    EXPECT_TRUE(solved.ok());
    EXPECT_NO_ALLOCATION((void)solve_inverse_kinematics(core, start, flange, *target, few, out));
    EXPECT_NO_ALLOCATION((void)check_solution_limits(*model, goal));
}

}  // namespace
}  // namespace morvek
