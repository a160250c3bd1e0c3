/*
 * Tests that a RobotCore's Workspace of scratch arrays is sized once when created and then only
 * reused. Workspace::for_each_array visits each array for given joint and degree-of-freedom
 * counts. shapes records each array's address, size, capacity and element width, and contents
 * joins the used bytes in visiting order. compute_everything runs each kinematics and dynamics
 * routine on a core, so any resize shows as a changed shape. Two cores made from one model must
 * share no storage. A last test checks which non-finite field validate_base_state reports first
 * and that it keeps valid numbers exactly.
 */
#include "robot/workspace.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "robot/dynamics/dynamics_fixtures.hpp"
#include "robot/dynamics/forward_dynamics.hpp"
#include "robot/dynamics/mass_matrix.hpp"
#include "robot/dynamics/newton_euler.hpp"
#include "robot/kinematics/forward_kinematics.hpp"
#include "robot/kinematics/inverse_kinematics.hpp"
#include "robot/kinematics/jacobian.hpp"
#include "test_support.hpp"

namespace morvek {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Where an array's memory is and how much of it there is.
struct ArrayShape {
    const unsigned char* begin;
    // size is elements in use, capacity elements reserved, element the bytes per element.
    std::size_t size, capacity, element;
    // Covers the whole reserved block, not only the used part, so overlap checks see the full
    // allocation.
    std::size_t bytes() const { return capacity * element; }
    // The defaulted comparison includes begin, so a reallocation that keeps size and capacity
    // still counts as a change.
    friend bool operator==(const ArrayShape&, const ArrayShape&) = default;
};

std::vector<ArrayShape> shapes(const Workspace& ws, const RobotModel& model) {
    std::vector<ArrayShape> out;
    // A generic lambda is needed because the arrays differ in element type; the element width
    // comes from each array's value_type.
    Workspace::for_each_array(ws, model.joint_count(), model.dof_count(), [&](const auto& array, std::size_t) {
        out.push_back({reinterpret_cast<const unsigned char*>(array.data()), array.size(), array.capacity(),
                       sizeof(typename std::decay_t<decltype(array)>::value_type)});
    });
    return out;
}

// The bytes of every array, in order.
std::vector<unsigned char> contents(const Workspace& ws, const RobotModel& model) {
    std::vector<unsigned char> out;
    // Only size times element bytes are copied, so unused capacity, whose bytes need not match, is
    // left out of the comparison.
    for (const ArrayShape& a : shapes(ws, model)) out.insert(out.end(), a.begin, a.begin + a.size * a.element);
    return out;
}

// Every computation once, on a floating base or the fixed one, with loads on the root and on a merged link.
void compute_everything(RobotCore& core, bool floating, test::Random& random) {
    const RobotModel& model = *core.model;
    // size counts the generalized coordinates: n joint values plus 6 for a floating base. For
    // example n = 7 floating gives 13, a 169-entry mass matrix and a 78-entry Jacobian.
    const std::size_t n = model.dof_count(), size = n + (floating ? 6 : 0);
    const auto q = random.vector(n), qd = random.vector(n), qdd = random.vector(n);
    const BaseState base = random.base_state();
    // The last link by index, so chain computations walk the longest path the index order gives.
    const LinkId last{model.model_id, model.link_count() - 1};
    const auto loads = random.loads(model, 4);
    std::vector<double> out(size), mass(size * size), jacobian(6 * size);
    ASSERT_TRUE(compute_all_link_poses(model, base.frame, q, core.workspace.frames, core.link_poses).ok());
    ASSERT_TRUE(compute_link_pose(model, base.frame, q, last, core.workspace.chain).ok());
    ASSERT_TRUE(compute_link_twist(model, base.frame, base.velocity, q, qd, last, base.frame, core.workspace.chain).ok());
    ASSERT_TRUE(compute_link_acceleration(model, base.frame, base.velocity, base.acceleration, q, qd, qdd, last,
                                          core.workspace.chain)
                    .ok());
    // The floating and fixed entry points use different code paths; the inverse kinematics solve
    // runs only on the fixed base.
    if (floating) {
        ASSERT_TRUE(compute_jacobian_floating(core, base, q, last, jacobian).ok());
        ASSERT_TRUE(compute_jacobian_derivative_floating(core, base, q, qd, last, jacobian).ok());
        ASSERT_TRUE(compute_inverse_dynamics_floating(core, base, q, qd, qdd, loads, out).ok());
        ASSERT_TRUE(compute_velocity_product_forces_floating(core, base, q, qd, out).ok());
        ASSERT_TRUE(compute_gravity_floating(core, base, q, loads, out).ok());
        ASSERT_TRUE(compute_mass_matrix_floating(core, base, q, mass).ok());
    } else {
        ASSERT_TRUE(compute_jacobian_fixed(core, q, last, jacobian).ok());
        ASSERT_TRUE(compute_jacobian_derivative_fixed(core, q, qd, last, jacobian).ok());
        ASSERT_TRUE(compute_inverse_dynamics_fixed(core, q, qd, qdd, loads, out).ok());
        ASSERT_TRUE(compute_velocity_product_forces_fixed(core, q, qd, out).ok());
        ASSERT_TRUE(compute_gravity_fixed(core, q, loads, out).ok());
        ASSERT_TRUE(compute_mass_matrix_fixed(core, q, mass).ok());
        std::vector<double> solution(n);
        // The target is the pose reached with qdd used as joint values. The solve result is
        // discarded because only its use of the workspace matters here.
        auto target = compute_link_pose(model, core.base_frame, qdd, last, core.workspace.chain);
        ASSERT_TRUE(target.ok());
        (void)solve_inverse_kinematics(core, q, last, *target, IkOptions{}, solution);
    }
    std::vector<double> accelerations(size);
    // out still holds the last vector written into it, the gravity result, and is passed as the
    // joint forces.
    ASSERT_TRUE(compute_forward_dynamics(model, floating, base.frame, base.velocity, q, qd, out, loads,
                                         core.workspace, accelerations)
                    .ok());
}

TEST(Workspace, NoComputationResizesAnArray) {
    test::Random random(41);
    for (const std::string& name : test::kDynamicsFixtures) {
        SCOPED_TRACE(name);
        const auto model = test::load_fixture(name);
        ASSERT_TRUE(model);
        RobotCore core = RobotCore::create(model);
        const std::vector<ArrayShape> before = shapes(core.workspace, *model);
        // Both base kinds run on one core, so arrays used only by one path are exercised as well.
        for (const bool floating : {false, true}) compute_everything(core, floating, random);
        // Comparing shapes checks addresses as well as sizes, so any reallocation fails the test
        // even if sizes match.
        EXPECT_TRUE(shapes(core.workspace, *model) == before);
    }
}

// A fork gets a workspace of its own (robot objects make it with RobotCore::create), fresh whatever its source
// has computed, and computing on either leaves the other's contents as they were.
TEST(Workspace, AForkSharesNothingWithItsSource) {
    test::Random random(42);
    const auto model = test::load_fixture("humanoid.urdf");
    ASSERT_TRUE(model);
    // A core that has computed nothing gives the reference contents a new core must have.
    const std::vector<unsigned char> fresh = contents(RobotCore::create(model).workspace, *model);
    RobotCore source = RobotCore::create(model);
    compute_everything(source, true, random);
    // The fork is created only after the source has computed, so stale results would show if
    // storage were shared or copied.
    RobotCore fork = RobotCore::create(source.model);
    EXPECT_TRUE(contents(fork.workspace, *model) == fresh);

    for (const ArrayShape& a : shapes(source.workspace, *model)) {
        for (const ArrayShape& b : shapes(fork.workspace, *model)) {
            // Each pair of arrays must be empty or occupy disjoint byte ranges.
            EXPECT_TRUE(a.bytes() == 0 || b.bytes() == 0 || a.begin + a.bytes() <= b.begin || b.begin + b.bytes() <= a.begin);
        }
    }
    const std::vector<unsigned char> computed = contents(source.workspace, *model);
    // The fork uses the fixed-base path while the source used the floating one, touching different
    // arrays before the source is compared again.
    compute_everything(fork, false, random);
    EXPECT_TRUE(contents(source.workspace, *model) == computed);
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
    // Each case puts non-finite values in several blocks. The message names the first bad block in
    // the order frame, velocity, acceleration, and inf counts as well as nan.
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
    // The frame block is read as quaternion x, y, z, w followed by translation x, y, z.
    const double got_frame[7] = {state->frame.rotation.x, state->frame.rotation.y, state->frame.rotation.z,
                                 state->frame.rotation.w, state->frame.translation.x(), state->frame.translation.y(),
                                 state->frame.translation.z()};
    // Tolerance zero demands exact equality, so the non-unit quaternion must come back
    // unnormalized.
    EXPECT_TRUE(test::all_near(got_frame, frame, 0.0));
    EXPECT_TRUE(test::all_near(state->velocity.stacked(), velocity, 0.0));
    EXPECT_TRUE(test::all_near(state->acceleration.stacked(), acceleration, 0.0));
}

}  // namespace
}  // namespace morvek
