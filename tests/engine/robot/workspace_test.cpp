#include "robot/workspace.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "test_support.hpp"

namespace morvek {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(Workspace, BuffersAreSizedFromJointAndDofCountsAndStartFresh) {
    struct Case {
        std::uint64_t joints, dofs;
    };
    for (const Case c : {Case{0, 0}, Case{4, 0}, Case{7, 6}}) {
        const Workspace ws = allocate_workspace(c.joints, c.dofs);
        const std::size_t j = c.joints, n = c.dofs;
        const std::size_t per_joint[] = {
            ws.angular_velocities.size(),      ws.angular_accelerations.size(),
            ws.origin_accelerations.size(), ws.link_accelerations.size(),  ws.link_wrenches.size(),
            ws.composite_masses.size(), ws.composite_first_moments.size(), ws.composite_inertias.size(),
            ws.aba_velocities.size(),   ws.aba_accelerations.size(),       ws.aba_inertias.size(),
            ws.joint_linear_velocities.size()};
        for (const std::size_t size : per_joint) EXPECT_EQ(size, j);
        const std::size_t per_body[] = {ws.aba_bias_accelerations.size(), ws.aba_bias_forces.size(),
                                        ws.aba_inertia_columns.size(), ws.aba_joint_inertias.size(),
                                        ws.aba_joint_forces.size(), ws.frames.size()};
        for (const std::size_t size : per_body) EXPECT_EQ(size, n + 1);
        EXPECT_EQ(ws.jacobian_buffer.size(), 6 * n);
        EXPECT_EQ(ws.jacobian_derivative_buffer.size(), 6 * n);
        EXPECT_EQ(ws.ik_positions.size(), n);
        EXPECT_EQ(ws.ik_step.size(), n);
        EXPECT_EQ(ws.chain.size(), n);

        for (const Isometry& f : ws.frames) {
            const double numbers[7] = {f.rotation.x, f.rotation.y, f.rotation.z, f.rotation.w,
                                       f.translation.x(), f.translation.y(), f.translation.z()};
            const double identity[7] = {0, 0, 0, 1, 0, 0, 0};
            EXPECT_TRUE(test::all_near(numbers, identity, 0.0));
        }
        for (std::size_t k = 0; k < j; ++k) {
            EXPECT_TRUE(ws.aba_inertias[k].isZero(0.0));
            EXPECT_TRUE(ws.composite_inertias[k].isZero(0.0));
            EXPECT_TRUE(ws.link_wrenches[k].stacked().isZero(0.0));
        }
        for (const std::uint64_t b : ws.chain) EXPECT_EQ(b, 0u);
        EXPECT_TRUE(test::all_near(ws.jacobian_buffer, std::vector<double>(6 * n, 0.0), 0.0));
    }
}

TEST(BaseState, ValidationReportsTheFirstNonFiniteFieldAndKeepsTheNumbers) {
    using Block7 = std::array<double, 7>;
    using Block6 = std::array<double, 6>;
    const Block7 frame{0, 0, 0, 2, 1, 2, 3};  // a non-unit quaternion is used as given
    const Block6 velocity{0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    const Block6 acceleration{-1, -2, -3, -4, -5, -6};
    struct Case {
        Block7 frame;
        Block6 velocity, acceleration;
        const char* message;
    };
    const Case cases[] = {
        {{0, 0, 0, nan, 1, 2, 3}, {nan, 0, 0, 0, 0, 0}, {inf, 0, 0, 0, 0, 0}, "invalid base frame: must contain only finite values"},
        {{0, 0, 0, 1, 1, 2, -inf}, velocity, acceleration, "invalid base frame: must contain only finite values"},
        {frame, {0, 0, 0, 0, 0, inf}, {nan, 0, 0, 0, 0, 0}, "invalid base velocity: must contain only finite values"},
        {frame, velocity, {0, 0, 0, 0, nan, 0}, "invalid base acceleration: must contain only finite values"},
    };
    for (const auto& c : cases) {
        auto result = validate_base_state(c.frame, c.velocity, c.acceleration);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), c.message);
    }

    auto state = validate_base_state(frame, velocity, acceleration);
    ASSERT_TRUE(state.ok());
    const double got_frame[7] = {state->frame.rotation.x, state->frame.rotation.y, state->frame.rotation.z,
                                 state->frame.rotation.w, state->frame.translation.x(), state->frame.translation.y(),
                                 state->frame.translation.z()};
    EXPECT_TRUE(test::all_near(got_frame, frame, 0.0));
    EXPECT_TRUE(test::all_near(state->velocity.stacked(), velocity, 0.0));
    EXPECT_TRUE(test::all_near(state->acceleration.stacked(), acceleration, 0.0));
}

}  // namespace
}  // namespace morvek
