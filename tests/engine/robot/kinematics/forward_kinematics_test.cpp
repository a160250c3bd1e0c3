/*
 * Tests the forward-kinematics entries on a branched fixture and on small hand-written models.
 * Each entry takes the model, a base state, joint vectors and a scratch buffer from a Workspace
 * sized by the joint and DOF counts. The tests cover the order in which inputs are validated and
 * the rule that a failure leaves the output untouched. They also cover a pose traced by hand,
 * exact agreement between single-link and all-link poses, twists and accelerations against central
 * differences, the root link, and models with no joints or no DOFs.
 */
#include "robot/kinematics/forward_kinematics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include "robot/kinematics/kinematics_fixtures.hpp"
#include "robot/workspace.hpp"
#include "test_support.hpp"

namespace morvek {
namespace fx = test::kinematics;
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

void expect_pose_near(const Isometry& actual, const Isometry& expected, double tol) {
    const double a[7] = {actual.rotation.x, actual.rotation.y, actual.rotation.z, actual.rotation.w,
                         actual.translation.x(), actual.translation.y(), actual.translation.z()};
    const double e[7] = {expected.rotation.x, expected.rotation.y, expected.rotation.z, expected.rotation.w,
                         expected.translation.x(), expected.translation.y(), expected.translation.z()};
    EXPECT_TRUE(test::all_near(a, e, tol));
}

template <class R>
std::string error_text(const R& result) {
    // Folds a result into one string, either "success" or its error message, so each check case
    // compares a single expected text.
    return result.ok() ? std::string("success") : result.error().message();
}

// Every argument of every forward-kinematics entry, valid by default; each check case breaks some of them.
struct Arguments {
    std::vector<double> q, qd, qdd;
    Isometry tool = make_pose_default();
    // Default-constructed until valid() sets it to the fixture's tip link.
    LinkId link;
    // Length of the output vector handed to compute_all_link_poses; valid() sets it to the link
    // count, the only length accepted.
    std::size_t output_length = 0;
    std::size_t frames_length = 0;

    // Static so that the same pose serves both as the member default and inside valid().
    static Isometry make_pose_default() { return fx::make_pose(Vec3(0.1, 0.2, 0.3), Vec3(0.01, 0.02, 0.03)); }
};

class ForwardKinematics : public ::testing::Test {
protected:
    void SetUp() override {
        model = fx::load_fixture("branched.urdf");
        ASSERT_TRUE(model);
        // This workspace's chain and frames buffers are the scratch arguments of every call below;
        // they are sized from the loaded model's joint and DOF counts.
        workspace = allocate_workspace(model->joint_count(), model->dof_count());
    }

    Arguments valid() const {
        const std::size_t n = model->dof_count();
        // Members in declaration order: q, qd and qdd sampled with seeds 1 to 3, the default tool,
        // the tip link, the link count as output length and the joint count as frames length.
        return {fx::sample(n, 0.4, 1), fx::sample(n, 0.7, 2), fx::sample(n, 0.9, 3), Arguments::make_pose_default(),
                fx::link_id(*model, "tip"), model->link_count(), model->joint_count()};
    }

    std::shared_ptr<const RobotModel> model;
    Workspace workspace;
    // A turned and shifted base with nonzero twist and acceleration, so base terms reach every
    // result.
    const Isometry world_T_base = fx::make_pose(Vec3(0.3, -0.5, 0.2), Vec3(1.0, -2.0, 0.5));
    const SpatialVector base_twist{Vec3(0.2, -0.1, 0.4), Vec3(0.3, 0.1, -0.2)};
    const SpatialVector base_acceleration{Vec3(-0.3, 0.5, 0.1), Vec3(0.2, -0.4, 0.6)};
};

using Break = std::function<void(Arguments&)>;
// breaks is applied to a fresh valid set of arguments. message is the exact text expected, or
// "success" for the untouched control row.
struct CheckCase {
    Break breaks;
    std::string message;
};

std::vector<double> sized(std::size_t n) { return std::vector<double>(n, 0.1); }

// Each row breaks two inputs, and the one checked earlier must be the one reported. For
// compute_link_pose the order is q length, then q finiteness, then link id, so a q of length n − 1
// beside a foreign link reports the length.
TEST_F(ForwardKinematics, EachEntryChecksItsInputsInOrderAndWritesNothingOnFailure) {
    const std::size_t n = model->dof_count();
    const std::size_t l = model->link_count();
    // foreign carries another model id, while past_end carries this model's id with index l, one
    // past the last link; both must give the same link error.
    const LinkId foreign{model->model_id + 1000, 1};
    const LinkId past_end{model->model_id, l};
    // Expected texts are built from the counts, so they hold for any fixture size.
    const std::string q_len = "expected " + std::to_string(n) + " elements in q, found " + std::to_string(n - 1);
    const std::string qd_len = "expected " + std::to_string(n) + " elements in qd, found " + std::to_string(n + 1);
    const std::string qdd_len = "expected " + std::to_string(n) + " elements in qdd, found 0";
    const char* bad_link = "link identifier does not belong to this robot model";

    const std::vector<CheckCase> pose_cases = {
        {[&](Arguments& a) { a.q = sized(n - 1); a.link = foreign; }, q_len},
        {[&](Arguments& a) { a.q[2] = nan; a.link = past_end; }, "q contains a non-finite value"},
        {[&](Arguments& a) { a.link = foreign; }, bad_link},
        {[&](Arguments& a) { a.link = past_end; }, bad_link},
        {[&](Arguments&) {}, "success"},
    };
    for (const auto& c : pose_cases) {
        Arguments a = valid();
        c.breaks(a);
        EXPECT_EQ(error_text(compute_link_pose(*model, world_T_base, a.q, a.link, workspace.chain)), c.message);
    }

    const std::string all_len = "expected " + std::to_string(l) + " elements in all link poses output, found " +
                                std::to_string(l + 1);
    // compute_all_link_poses checks q length, then q finiteness, then output length. The first two
    // rows also pass an empty output, so the q error must come before the length error.
    const std::vector<CheckCase> all_cases = {
        {[&](Arguments& a) { a.q = sized(n + 3); a.output_length = 0; },
         "expected " + std::to_string(n) + " elements in q, found " + std::to_string(n + 3)},
        {[&](Arguments& a) { a.q[0] = -inf; a.output_length = 0; }, "q contains a non-finite value"},
        {[&](Arguments& a) { a.output_length = l + 1; }, all_len},
        {[&](Arguments&) {}, "success"},
    };
    for (const auto& c : all_cases) {
        Arguments a = valid();
        c.breaks(a);
        // The output is pre-filled with a recognisable pose, and on failure every element must
        // still hold it exactly. On success it is overwritten and not compared here.
        std::vector<Isometry> output(a.output_length, fx::make_pose(Vec3(1, 2, 3), Vec3(4, 5, 6)));
        const std::vector<Isometry> before = output;
        const std::string text = error_text(compute_all_link_poses(*model, world_T_base, a.q, workspace.frames, output));
        EXPECT_EQ(text, c.message);
        if (text != "success") {
            for (std::size_t i = 0; i < output.size(); ++i) expect_pose_near(output[i], before[i], 0.0);
        }
    }

    // Twist order: q length and finiteness, qd length and finiteness, tool finiteness, then link
    // id. Each row pairs a fault with a second fault in an input checked later.
    const std::vector<CheckCase> twist_cases = {
        {[&](Arguments& a) { a.q = sized(n - 1); a.qd = sized(n + 1); }, q_len},
        {[&](Arguments& a) { a.q[5] = nan; a.qd = sized(n + 1); }, "q contains a non-finite value"},
        {[&](Arguments& a) { a.qd = sized(n + 1); a.tool.translation.x() = nan; }, qd_len},
        {[&](Arguments& a) { a.qd[1] = inf; a.tool.translation.x() = nan; }, "qd contains a non-finite value"},
        {[&](Arguments& a) { a.tool.translation.z() = inf; a.link = foreign; }, "tool frame contains a non-finite value"},
        // The tool rotation is never used, but it is checked.
        {[&](Arguments& a) { a.tool.rotation.w = nan; }, "tool frame contains a non-finite value"},
        {[&](Arguments& a) { a.link = past_end; }, bad_link},
        {[&](Arguments&) {}, "success"},
    };
    for (const auto& c : twist_cases) {
        Arguments a = valid();
        c.breaks(a);
        EXPECT_EQ(error_text(compute_link_twist(*model, world_T_base, base_twist, a.q, a.qd, a.link, a.tool,
                                                workspace.chain)),
                  c.message);
    }

    // Acceleration takes no tool. Its order is q, then qd, then qdd, each checked for length
    // before finiteness, and the link id last.
    const std::vector<CheckCase> acceleration_cases = {
        {[&](Arguments& a) { a.q = sized(n - 1); a.qd[0] = nan; }, q_len},
        {[&](Arguments& a) { a.qd = sized(n + 1); a.qdd = {}; }, qd_len},
        {[&](Arguments& a) { a.qd[3] = nan; a.qdd = {}; }, "qd contains a non-finite value"},
        {[&](Arguments& a) { a.qdd = {}; a.link = foreign; }, qdd_len},
        {[&](Arguments& a) { a.qdd[4] = nan; a.link = foreign; }, "qdd contains a non-finite value"},
        {[&](Arguments& a) { a.link = foreign; }, bad_link},
        {[&](Arguments&) {}, "success"},
    };
    for (const auto& c : acceleration_cases) {
        Arguments a = valid();
        c.breaks(a);
        EXPECT_EQ(error_text(compute_link_acceleration(*model, world_T_base, base_twist, base_acceleration, a.q, a.qd,
                                                       a.qdd, a.link, workspace.chain)),
                  c.message);
    }
}

TEST_F(ForwardKinematics, PoseMatchesAHandComputedChain) {
    // base --revolute about z at (1, 0, 0)--> a --prismatic along x--> b
    const auto two = test::load_text(R"(<robot name="two">
        <link name="base"/><link name="a"/><link name="b"/>
        <joint name="turn" type="revolute"><parent link="base"/><child link="a"/>
          <origin xyz="1 0 0"/><axis xyz="0 0 1"/><limit lower="-3" upper="3" velocity="1"/></joint>
        <joint name="push" type="prismatic"><parent link="a"/><child link="b"/>
          <axis xyz="1 0 0"/><limit lower="-1" upper="1" velocity="1"/></joint>
        </robot>)");
    ASSERT_TRUE(two);
    Workspace ws = allocate_workspace(two->joint_count(), two->dof_count());
    // q turns a by 90 degrees about z, so the push of 0.5 along a's x axis points along base y.
    const double q[2] = {std::numbers::pi / 2, 0.5};
    // The base is lifted by 1 along z and turned by 90 degrees about x.
    const Isometry base = fx::make_pose(Vec3(std::numbers::pi / 2, 0, 0), Vec3(0, 0, 1));
    auto pose = compute_link_pose(*two, base, q, fx::link_id(*two, "b"), ws.chain);
    ASSERT_TRUE(pose.ok());
    // In the base frame b sits at (1, 0.5, 0); x-rotation takes it to (1, 0, 0.5), then the lift.
    EXPECT_TRUE(test::all_near(pose->translation, Vec3(1, 0, 1.5), 1e-12));
    // No joint origin carries a rotation, so b's orientation is the base rotation times the
    // 90-degree turn about z.
    const Quat expected = base.rotation * fx::from_rotation_vector(Vec3(0, 0, std::numbers::pi / 2));
    const double actual_q[4] = {pose->rotation.x, pose->rotation.y, pose->rotation.z, pose->rotation.w};
    const double expected_q[4] = {expected.x, expected.y, expected.z, expected.w};
    EXPECT_TRUE(test::all_near(actual_q, expected_q, 1e-12));

    // A full turn gives the negated quaternion: quaternions are not brought to a canonical sign.
    const double turned_q[2] = {2 * std::numbers::pi, 0.5};
    auto turned = compute_link_pose(*two, base, turned_q, fx::link_id(*two, "b"), ws.chain);
    const double still_q[2] = {0.0, 0.5};
    auto still = compute_link_pose(*two, base, still_q, fx::link_id(*two, "b"), ws.chain);
    ASSERT_TRUE(turned.ok() && still.ok());
    const double t[4] = {turned->rotation.x, turned->rotation.y, turned->rotation.z, turned->rotation.w};
    const double negated[4] = {-still->rotation.x, -still->rotation.y, -still->rotation.z, -still->rotation.w};
    EXPECT_TRUE(test::all_near(t, negated, 1e-12));
}

// Both entries compose a link's pose in the same order, so they agree bit for bit.
TEST_F(ForwardKinematics, AllLinkPosesAreTheSingleLinkPoses) {
    const auto q = fx::sample(model->dof_count(), 0.8, 4);
    std::vector<Isometry> poses(model->link_count());
    ASSERT_TRUE(compute_all_link_poses(*model, world_T_base, q, workspace.frames, poses).ok());
    // Link 0 is the root, whose pose is the base pose unchanged.
    expect_pose_near(poses[0], world_T_base, 0.0);
    for (std::uint64_t k = 0; k < model->link_count(); ++k) {
        auto single = compute_link_pose(*model, world_T_base, q, {model->model_id, k}, workspace.chain);
        ASSERT_TRUE(single.ok());
        expect_pose_near(*single, poses[k], 0.0);
    }
}

// A named base state whose twist and acceleration drive advance(); a zero twist and acceleration
// make it a fixed base.
struct BaseMotion {
    const char* name;
    Isometry frame;
    SpatialVector twist;
    SpatialVector acceleration;
};

// world_T_base, base twist and base acceleration after a time t of motion with the given rates (accurate to first
// order in t, which is all a central difference needs).
BaseMotion advance(const BaseMotion& b, double t) {
    // The rotation is advanced by the world-axis rotation vector ω t applied on the left. The
    // translation grows by v t and the twist by the acceleration times t, while the acceleration
    // stays constant.
    return {b.name,
            {fx::from_rotation_vector(b.twist.angular * t) * b.frame.rotation, b.frame.translation + b.twist.linear * t},
            b.twist + SpatialVector{b.acceleration.angular * t, b.acceleration.linear * t},
            b.acceleration};
}

TEST_F(ForwardKinematics, TwistIsTheRateOfThePoseAndAccelerationTheRateOfTheTwist) {
    const BaseMotion bases[] = {
        {"fixed, turned base", world_T_base, SpatialVector::zero(), SpatialVector::zero()},
        {"moving base", world_T_base, base_twist, base_acceleration},
    };
    const char* links[] = {"tip", "hand", "mount", "carriage", "side_arm", "column", "base"};
    // With an offset tool the linear twist is the velocity of the tool point, so the difference
    // below follows that point, not the link origin.
    const Isometry tools[] = {Isometry::identity(), fx::make_pose(Vec3(0.4, 0, 0.1), Vec3(0.05, -0.1, 0.2))};
    const auto q = fx::sample(model->dof_count(), 0.6, 5);
    const auto qd = fx::sample(model->dof_count(), 0.9, 6);
    const auto qdd = fx::sample(model->dof_count(), 1.1, 7);
    const double h = 1e-6;

    for (const auto& base : bases) {
        for (const char* name : links) {
            SCOPED_TRACE(std::string(base.name) + ", link " + name);
            const LinkId link = fx::link_id(*model, name);
            for (const auto& tool : tools) {
                auto twist = compute_link_twist(*model, base.frame, base.twist, q, qd, link, tool, workspace.chain);
                ASSERT_TRUE(twist.ok());
                const BaseMotion before = advance(base, -h);
                const BaseMotion after = advance(base, h);
                // Joints are stepped along qd by the same ±h as the base, so the two poses bracket
                // the state at which the twist was computed.
                auto pose_before = compute_link_pose(*model, before.frame, fx::along(q, qd, -h), link, workspace.chain);
                auto pose_after = compute_link_pose(*model, after.frame, fx::along(q, qd, h), link, workspace.chain);
                ASSERT_TRUE(pose_before.ok() && pose_after.ok());
                // Central difference of the tool point's world position: (p(+h) − p(−h)) / 2h.
                const Vec3 linear = (pose_after->apply(tool.translation) - pose_before->apply(tool.translation)) / (2 * h);
                EXPECT_TRUE(test::all_near(twist->angular,
                                           fx::rotation_rate(pose_before->rotation, pose_after->rotation, h), 1e-8));
                EXPECT_TRUE(test::all_near(twist->linear, linear, 1e-8));
            }

            // No tool argument: this is the acceleration of the link origin, so it is checked
            // against twists taken with an identity tool.
            auto acceleration = compute_link_acceleration(*model, base.frame, base.twist, base.acceleration, q, qd, qdd,
                                                          link, workspace.chain);
            ASSERT_TRUE(acceleration.ok());
            const BaseMotion before = advance(base, -h);
            const BaseMotion after = advance(base, h);
            // Joint rates are stepped along qdd just as positions are stepped along qd, so the two
            // twists bracket the same state.
            auto twist_before = compute_link_twist(*model, before.frame, before.twist, fx::along(q, qd, -h),
                                                   fx::along(qd, qdd, -h), link, Isometry::identity(), workspace.chain);
            auto twist_after = compute_link_twist(*model, after.frame, after.twist, fx::along(q, qd, h),
                                                  fx::along(qd, qdd, h), link, Isometry::identity(), workspace.chain);
            ASSERT_TRUE(twist_before.ok() && twist_after.ok());
            EXPECT_TRUE(test::all_near(acceleration->angular, (twist_after->angular - twist_before->angular) / (2 * h),
                                       1e-7));
            EXPECT_TRUE(
                test::all_near(acceleration->linear, (twist_after->linear - twist_before->linear) / (2 * h), 1e-7));
        }
    }
}

// Root index 0 follows no joint, so its pose, twist and acceleration come from the base state
// alone.
TEST_F(ForwardKinematics, RootLinkCarriesTheBaseState) {
    const auto q = fx::sample(model->dof_count(), 0.6, 8);
    const auto qd = fx::sample(model->dof_count(), 0.6, 9);
    const LinkId root{model->model_id, 0};
    const Isometry tool = fx::make_pose(Vec3(0.3, 0.2, 0.1), Vec3(0.5, -0.25, 2.0));

    auto pose = compute_link_pose(*model, world_T_base, q, root, workspace.chain);
    ASSERT_TRUE(pose.ok());
    expect_pose_near(*pose, world_T_base, 0.0);

    auto twist = compute_link_twist(*model, world_T_base, base_twist, q, qd, root, tool, workspace.chain);
    ASSERT_TRUE(twist.ok());
    EXPECT_TRUE(test::all_near(twist->angular, base_twist.angular, 0.0));
    // Rigid-body velocity of the tool point: the base origin's velocity plus ω × r, where r is the
    // tool offset rotated into world axes.
    const Vec3 expected_linear = base_twist.linear + cross(base_twist.angular, world_T_base.rotate(tool.translation));
    EXPECT_TRUE(test::all_near(twist->linear, expected_linear, 1e-15));

    auto acceleration =
        compute_link_acceleration(*model, world_T_base, base_twist, base_acceleration, q, qd, qd, root, workspace.chain);
    ASSERT_TRUE(acceleration.ok());
    EXPECT_TRUE(test::all_near(acceleration->stacked(), base_acceleration.stacked(), 0.0));
}

TEST(ForwardKinematicsModels, ModelsWithoutJointsOrWithoutDofs) {
    const auto lone = test::load_text(R"(<robot name="lone"><link name="only"/></robot>)");
    ASSERT_TRUE(lone);
    // A model with no joints takes a zero-sized workspace and an empty q; its single link's pose
    // is the base pose.
    Workspace lone_ws = allocate_workspace(0, 0);
    const Isometry base = fx::make_pose(Vec3(0.1, 0.2, 0.3), Vec3(1, 2, 3));
    std::vector<Isometry> one(1);
    ASSERT_TRUE(compute_all_link_poses(*lone, base, {}, lone_ws.frames, one).ok());
    expect_pose_near(one[0], base, 0.0);
    std::vector<Isometry> two(2);
    // The all-poses output must have exactly the link count, here 1.
    EXPECT_EQ(error_text(compute_all_link_poses(*lone, base, {}, lone_ws.frames, two)),
              "expected 1 elements in all link poses output, found 2");

    const auto rigid = test::load_text(R"(<robot name="rigid">
        <link name="a"/><link name="b"/>
        <joint name="weld" type="fixed"><parent link="a"/><child link="b"/><origin xyz="0 0 2" rpy="0 0 1"/></joint>
        </robot>)");
    ASSERT_TRUE(rigid);
    // One fixed joint and no DOF: the workspace takes both counts, and q must be empty.
    Workspace rigid_ws = allocate_workspace(1, 0);
    const double extra[1] = {0.0};
    EXPECT_EQ(error_text(compute_link_pose(*rigid, base, extra, {rigid->model_id, 1}, rigid_ws.chain)),
              "expected 0 elements in q, found 1");
    auto pose = compute_link_pose(*rigid, Isometry::identity(), {}, {rigid->model_id, 1}, rigid_ws.chain);
    ASSERT_TRUE(pose.ok());
    // The weld origin puts b 2 above a, and its rpy turn about z does not move that translation.
    EXPECT_TRUE(test::all_near(pose->translation, Vec3(0, 0, 2), 1e-15));
    auto twist = compute_link_twist(*rigid, Isometry::identity(), SpatialVector::zero(), {}, {}, {rigid->model_id, 1},
                                    Isometry::identity(), rigid_ws.chain);
    ASSERT_TRUE(twist.ok());
    // With no DOF and a still base, b's twist must be exactly zero.
    EXPECT_TRUE(test::all_near(twist->stacked(), Vec6::Zero(), 0.0));
}

}  // namespace
}  // namespace morvek
