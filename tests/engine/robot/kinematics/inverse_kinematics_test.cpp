/*
 * Tests solve_inverse_kinematics and check_solution_limits on a seven-DOF arm fixture whose
 * RobotCore has a base frame that is not the identity. Each target is built with world_pose, which
 * runs forward kinematics through the core's workspace chain, so a target is reachable when it
 * comes from a known configuration. One test works through the input checks in order. Others cover
 * convergence, both quaternion signs, the early return when the start already meets the target,
 * step scaling, each failure kind, joint limits and the example arm file. Every failing call must
 * leave its prefilled output buffer bit-for-bit unchanged.
 */
#include "robot/kinematics/inverse_kinematics.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

#include "robot/kinematics/forward_kinematics.hpp"
#include "robot/kinematics/kinematics_fixtures.hpp"
#include "test_support.hpp"

namespace morvek {
namespace fx = test::kinematics;
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// Used to show that the smallest positive double counts as greater than zero for options.
constexpr double subnormal = std::numeric_limits<double>::denorm_min();

// Maps an ok status to the text "success", so that success and each error message compare as one
// string.
std::string error_text(const Status& status) { return status.ok() ? std::string("success") : status.error().message(); }

class InverseKinematics : public ::testing::Test {
protected:
    void SetUp() override {
        model = fx::load_fixture("arm7.urdf");
        ASSERT_TRUE(model);
        core = std::make_unique<RobotCore>(RobotCore::create(model));
        // A base frame that is not the identity means the solver must move the world target into
        // the base frame before it compares poses.
        core->base_frame = fx::make_pose(Vec3(0.2, -0.1, 0.5), Vec3(0.4, -0.3, 0.1));
        n = model->dof_count();
        q_goal = fx::sample(n, 1.0, 21);
        flange = fx::link_id(*model, "flange");
    }

    // Returns the world pose of a link at q. On failure it records a test failure and returns the
    // identity, so the calling test still runs to its end.
    Isometry world_pose(std::span<const double> q, LinkId link) {
        auto pose = compute_link_pose(*model, core->base_frame, q, link, core->workspace.chain);
        EXPECT_TRUE(pose.ok());
        return pose.ok() ? *pose : Isometry::identity();
    }

    std::shared_ptr<const RobotModel> model;
    std::unique_ptr<RobotCore> core;
    std::size_t n = 0;
    std::vector<double> q_goal;
    LinkId flange;
};

// The inputs to one solve call. output_length lets a case give the output buffer a wrong size.
struct Arguments {
    std::vector<double> initial_q;
    LinkId link;
    Isometry target;
    IkOptions options;
    std::size_t output_length;
};

// breaks changes the arguments and the core for one case. message is the expected error text, or
// "success".
struct CheckCase {
    std::function<void(Arguments&, RobotCore&)> breaks;
    std::string message;
};

TEST_F(InverseKinematics, ChecksComeInOrderAndLeaveTheOutputUntouched) {
    const std::string N = std::to_string(n);
    // Adding 1000 to the model id gives an identifier that belongs to no loaded model, even though
    // its link index is valid.
    const LinkId foreign{model->model_id + 1000, 1};
    const auto option = [](const char* name) {
        return std::string("invalid inverse-kinematics option ") + name + ": must be finite and greater than zero";
    };
    // Each case breaks its own check and also a later one. Only the earlier message may appear,
    // which fixes the order: initial_q length and finiteness, output length, link, the two
    // workspaces, each option, then the target.
    std::vector<CheckCase> cases = {
        {[&](Arguments& a, RobotCore&) { a.initial_q.pop_back(); a.output_length = 0; },
         "expected " + N + " elements in initial_q, found " + std::to_string(n - 1)},
        {[&](Arguments& a, RobotCore&) { a.initial_q[6] = inf; a.output_length = 0; },
         "initial_q contains a non-finite value"},
        {[&](Arguments& a, RobotCore&) { a.output_length = n + 1; a.link = foreign; },
         "expected " + N + " elements in inverse kinematics output, found " + std::to_string(n + 1)},
        {[&](Arguments& a, RobotCore&) { a.link = foreign; a.options.max_iterations = 0; },
         "link identifier does not belong to this robot model"},
        {[&](Arguments& a, RobotCore& c) { c.workspace.ik_positions.pop_back(); a.options.max_iterations = 0; },
         "expected " + N + " elements in IK joint workspace, found " + std::to_string(n - 1)},
        {[&](Arguments& a, RobotCore& c) { c.workspace.ik_step.push_back(0); a.options.max_iterations = 0; },
         "expected " + N + " elements in IK step workspace, found " + std::to_string(n + 1)},
        // Options are reported before the target is looked at.
        {[&](Arguments& a, RobotCore&) { a.options.max_iterations = 0; a.options.damping = nan; a.target.translation.x() = nan; },
         "invalid inverse-kinematics option max_iterations: must be greater than zero"},
        {[&](Arguments& a, RobotCore&) { a.options.translation_tolerance = -0.0; a.options.rotation_tolerance = 0; },
         option("translation_tolerance")},
        {[&](Arguments& a, RobotCore&) { a.options.rotation_tolerance = inf; a.options.damping = -1; },
         option("rotation_tolerance")},
        {[&](Arguments& a, RobotCore&) { a.options.damping = -1e-3; a.options.max_step_norm = nan; }, option("damping")},
        {[&](Arguments& a, RobotCore&) { a.options.max_step_norm = -inf; a.target.rotation.w = nan; },
         option("max_step_norm")},
        {[&](Arguments& a, RobotCore&) { a.target.rotation.y = nan; }, "inverse-kinematics target frame contains a non-finite value"},
        // Finite in the world, but not once moved into the base frame.
        {[&](Arguments& a, RobotCore& c) {
             // Both values are finite, but the target's offset from the base is 1.7e308 -
             // (-1.7e308) = 3.4e308. That exceeds the largest double (about 1.8e308) and becomes
             // infinite.
             c.base_frame = {Quat::identity(), Vec3(-1.7e308, 0, 0)};
             a.target.translation.x() = 1.7e308;
         },
         "inverse-kinematics target frame contains a non-finite value"},
        // Positive subnormal options pass; the start already meets the target.
        {[&](Arguments& a, RobotCore&) { a.options.damping = subnormal; a.options.max_step_norm = subnormal; }, "success"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh core, so a workspace that one case resized cannot affect the next
        // case.
        RobotCore fresh = RobotCore::create(model);
        fresh.base_frame = core->base_frame;
        // Unbroken arguments start at q_goal and aim at the flange's pose there, so they succeed
        // without any iteration.
        Arguments a{q_goal, flange, world_pose(q_goal, flange), IkOptions{}, n};
        c.breaks(a, fresh);
        // 9.0 is a sentinel. A failed call must leave every element of the output at exactly this
        // value.
        std::vector<double> out(a.output_length, 9.0);
        const Status status = solve_inverse_kinematics(fresh, a.initial_q, a.link, a.target, a.options, out);
        EXPECT_EQ(error_text(status), c.message);
        if (!status.ok()) {
            EXPECT_TRUE(test::all_near(out, std::vector<double>(out.size(), 9.0), 0.0)) << c.message;
        }
    }
}

TEST_F(InverseKinematics, ConvergesOnAReachableTargetAndMovesOnlyTheChain) {
    struct Case {
        const char* link;
        double offset;
        // Flipping the sign of every quaternion component gives the same rotation. The solver must
        // treat both forms alike.
        bool negated;  // the same target rotation with the other quaternion sign
    };
    for (const Case c : {Case{"flange", 0.15, false}, Case{"flange", 0.15, true}, Case{"link7", 0.3, true},
                         Case{"link4", 0.2, false}}) {
        SCOPED_TRACE(std::string(c.link) + (c.negated ? ", negated quaternion" : ""));
        const LinkId link = fx::link_id(*model, c.link);
        Isometry target = world_pose(q_goal, link);
        if (c.negated) target.rotation = {-target.rotation.x, -target.rotation.y, -target.rotation.z, -target.rotation.w};
        // The start is q_goal shifted along a sampled direction, so the solver has distance to
        // close.
        const auto start = fx::along(q_goal, fx::sample(n, c.offset, 22), 1.0);
        std::vector<double> out(n);
        ASSERT_EQ(error_text(solve_inverse_kinematics(*core, start, link, target, IkOptions{}, out)), "success");

        const Isometry reached = world_pose(out, link);
        EXPECT_LE((reached.translation - target.translation).norm(), 1e-6);
        // For a small angle θ, 2·|vector part of delta| is about θ. Because it uses a norm, delta
        // and -delta give the same result.
        const Quat delta = target.rotation * reached.rotation.conjugate();
        EXPECT_LE(2 * delta.vec().norm(), 1e-6);
        // DOFs beyond the target link's chain keep their start values exactly.
        const std::size_t chain_dofs = fx::link_index(*model, c.link) < n ? fx::link_index(*model, c.link) : n;
        for (std::size_t d = chain_dofs; d < n; ++d) EXPECT_EQ(out[d], start[d]);
    }
}

// Checks the early return for both quaternion signs. The output equals q_goal exactly, and the
// ik_step workspace keeps its 5.0 fill, which shows no step was computed.
TEST_F(InverseKinematics, AStartThatMeetsTheTargetReturnsUnchangedWithoutAStep) {
    Isometry target = world_pose(q_goal, flange);
    const Isometry same_rotation_other_sign{
        {-target.rotation.x, -target.rotation.y, -target.rotation.z, -target.rotation.w}, target.translation};
    for (const Isometry& t : {target, same_rotation_other_sign}) {
        // The workspace is refilled on every pass, so the second target cannot inherit the first
        // one's state.
        std::fill(core->workspace.ik_step.begin(), core->workspace.ik_step.end(), 5.0);
        std::vector<double> out(n);
        ASSERT_TRUE(solve_inverse_kinematics(*core, q_goal, flange, t, IkOptions{}, out).ok());
        EXPECT_TRUE(test::all_near(out, q_goal, 0.0));
        EXPECT_TRUE(test::all_near(core->workspace.ik_step, std::vector<double>(n, 5.0), 0.0));
    }
}

// One iteration is allowed and the step norm is capped at 0.01. The start is far from the target,
// so the raw step is longer than the cap. After the failure, the workspace holds the moved iterate
// in ik_positions and the unscaled step in ik_step.
TEST_F(InverseKinematics, ALongStepIsScaledToTheMaximumNormAndTheLastErrorsAreReported) {
    const Isometry target = world_pose(q_goal, flange);
    const auto start = fx::along(q_goal, fx::sample(n, 0.8, 23), 1.0);
    IkOptions options;
    options.max_iterations = 1;
    options.max_step_norm = 0.01;
    std::vector<double> out(n, 9.0);
    const Status status = solve_inverse_kinematics(*core, start, flange, target, options, out);
    ASSERT_FALSE(status.ok());
    // get_if returns the typed IkNotConverged payload, or null if the error is another kind.
    const auto* not_converged = status.error().get_if<errors::IkNotConverged>();
    ASSERT_NE(not_converged, nullptr);
    EXPECT_EQ(not_converged->iterations, 1u);

    // These Maps view the workspace and start buffers in place as Eigen vectors of length n.
    const Eigen::Map<const Eigen::VectorXd> moved_to(core->workspace.ik_positions.data(), static_cast<Eigen::Index>(n));
    const Eigen::Map<const Eigen::VectorXd> started(start.data(), static_cast<Eigen::Index>(n));
    const Eigen::Map<const Eigen::VectorXd> step(core->workspace.ik_step.data(), static_cast<Eigen::Index>(n));
    const Eigen::VectorXd moved = moved_to - started;
    EXPECT_TRUE(test::near(moved.norm(), 0.01, 1e-15));
    EXPECT_GT(step.norm(), 0.01);
    // The dot product equals the product of the norms only when the vectors point the same way. So
    // the move is the step scaled down, not a different direction.
    EXPECT_TRUE(test::near(moved.dot(step), moved.norm() * step.norm(), 1e-12));

    // The reported errors are those of the pose after the one step.
    const std::vector<double> iterate(moved_to.data(), moved_to.data() + n);
    const Isometry reached = world_pose(iterate, flange);
    EXPECT_TRUE(test::near(not_converged->translation_error, (target.translation - reached.translation).norm(), 1e-12));
    EXPECT_GT(not_converged->rotation_error, 0.0);
    // Even though the solver moved its workspace, the caller's output keeps its sentinel.
    EXPECT_TRUE(test::all_near(out, std::vector<double>(n, 9.0), 0.0));
}

TEST_F(InverseKinematics, EveryFailureKindIsReached) {
    // Link index 0 is the root. Its pose depends only on the base frame, so no joint can move it.
    const LinkId root{model->model_id, 0};
    const Isometry flange_pose = world_pose(q_goal, flange);
    const Isometry far{flange_pose.rotation, Vec3(1e300, 0, 0)};
    // This target sits 0.1 above the base origin with the base's rotation, so the root's
    // translation error is exactly 0.100000.
    const Isometry beside_base{core->base_frame.rotation, core->base_frame.translation + Vec3(0, 0, 0.1)};
    // The axis (0.6, 0, 0.8) has unit length (0.36 + 0.64 = 1), so `angle` is the exact turn
    // relative to the base.
    const auto turned = [&](double angle) {
        return Isometry{core->base_frame.rotation * fx::from_rotation_vector(angle * Vec3(0.6, 0, 0.8)),
                        core->base_frame.translation};
    };
    // Builds options that differ from the defaults only in the iteration limit and the damping.
    const auto options = [](std::uint64_t iterations, double damping) {
        IkOptions o;
        o.max_iterations = iterations;
        o.damping = damping;
        return o;
    };
    struct Case {
        const char* name;
        LinkId link;
        Isometry target;
        IkOptions options;
        std::string message;
    };
    const Case cases[] = {
        // The root does not move: solved only when the target is the base frame itself.
        {"root at the base", root, core->base_frame, options(5, 1e-3), "success"},
        {"root elsewhere", root, beside_base, options(5, 1e-3),
         "inverse kinematics did not converge after 5 iterations (translation error 0.100000, rotation error "
         "0.000000)"},
        // The rotation error is the angle in [0, pi] between the poses.
        {"root turned", root, turned(2.5), options(3, 1e-3),
         "inverse kinematics did not converge after 3 iterations (translation error 0.000000, rotation error "
         "2.500000)"},
        {"root turned past a half turn", root, turned(4.0), options(3, 1e-3),
         "inverse kinematics did not converge after 3 iterations (translation error 0.000000, rotation error "
         "2.283185)"},
        // A damping whose square underflows leaves a zero pivot for the root's zero Jacobian.
        {"zero pivot", root, beside_base, options(5, 1e-200), "inverse-kinematics linear solve failed at iteration 1"},
        // A damping whose square overflows gives NaN off the diagonal and so a NaN pivot (the root's empty step
        // would not show it).
        {"overflowing damping", root, beside_base, options(5, 1e200),
         "inverse-kinematics linear solve failed at iteration 1"},
        {"overflowing damping, start solves", flange, flange_pose, options(5, 1e200), "success"},
        // A step whose norm overflows.
        {"non-finite step", flange, far, options(5, 1e-3), "inverse-kinematics linear solve failed at iteration 1"},
    };
    for (const auto& c : cases) {
        std::vector<double> out(n, 9.0);
        const Status status = solve_inverse_kinematics(*core, q_goal, c.link, c.target, c.options, out);
        EXPECT_EQ(error_text(status), c.message) << c.name;
        // A success must return the start exactly. A failure must leave the sentinel.
        EXPECT_TRUE(test::all_near(out, status.ok() ? q_goal : std::vector<double>(n, 9.0), 0.0)) << c.name;
    }
}

TEST_F(InverseKinematics, AConvergedSolutionIsCheckedAgainstEveryJointLimit) {
    // link4 leaves joint5..joint7 off the chain; their start values are kept and still checked.
    const LinkId link4 = fx::link_id(*model, "link4");
    struct Case {
        double joint5, joint7;
        std::string message;
    };
    // When joint5 and joint7 are both out of range, the first one by DOF index is reported. The
    // indices in the messages start at zero.
    const Case cases[] = {
        {0.0, 3.0, "inverse-kinematics solution 3.000000 for joint 6 (joint7) is outside URDF limits [-2.900000, 2.900000]"},
        {-3.5, 3.0, "inverse-kinematics solution -3.500000 for joint 4 (joint5) is outside URDF limits [-2.900000, 2.900000]"},
        {-2.9 - 5e-13, 2.9 + 5e-13, "success"},
    };
    for (const auto& c : cases) {
        auto start = q_goal;
        start[4] = c.joint5;
        start[6] = c.joint7;
        std::vector<double> out(n, 9.0);
        // The target is link4's own pose at the start, so the solver converges at once and only
        // the limit check can fail.
        const Status status = solve_inverse_kinematics(*core, start, link4, world_pose(start, link4), IkOptions{}, out);
        EXPECT_EQ(error_text(status), c.message);
        EXPECT_TRUE(test::all_near(out, status.ok() ? start : std::vector<double>(n, 9.0), 0.0));
    }

    // NaN passes; continuous joints have no limits; only the given positions are examined.
    const auto branched = fx::load_fixture("branched.urdf");
    ASSERT_TRUE(branched);
    std::vector<double> positions(branched->dof_count(), 0.0);
    positions[fx::dof_of_joint(*branched, "shoulder")] = nan;
    positions[fx::dof_of_joint(*branched, "wrist")] = 1e9;
    EXPECT_TRUE(check_solution_limits(*branched, positions).ok());
    positions[fx::dof_of_joint(*branched, "finger")] = 1.5;
    EXPECT_FALSE(check_solution_limits(*branched, positions).ok());
    // The prefix ends just before the finger's DOF, so its out-of-range value is never examined.
    EXPECT_TRUE(check_solution_limits(*branched, std::span(positions).first(fx::dof_of_joint(*branched, "finger"))).ok());
}

TEST(InverseKinematicsExamples, TheExampleArmReachesANearbyPose) {
    const std::string path = std::string(MORVEK_EXAMPLES_DIR) + "/robots/arm7.urdf";
    // The test is skipped, not failed, when the examples directory has no arm file.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no example arm";
    auto loaded = load_urdf_model(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    RobotCore core = RobotCore::create(*loaded);
    core.base_frame = fx::make_pose(Vec3(0, 0, 0.3), Vec3(0.1, 0.2, 0.0));
    const RobotModel& model = **loaded;
    const std::size_t n = model.dof_count();
    // The last link index names the end of the example arm's chain.
    const LinkId end{model.model_id, model.link_count() - 1};
    const auto goal = fx::sample(n, 0.9, 41);
    auto target = compute_link_pose(model, core.base_frame, goal, end, core.workspace.chain);
    ASSERT_TRUE(target.ok());
    std::vector<double> out(n);
    ASSERT_EQ(error_text(solve_inverse_kinematics(core, fx::along(goal, fx::sample(n, 0.2, 42), 1.0), end, *target,
                                                  IkOptions{}, out)),
              "success");
    auto reached = compute_link_pose(model, core.base_frame, out, end, core.workspace.chain);
    ASSERT_TRUE(reached.ok());
    EXPECT_LE((reached->translation - target->translation).norm(), 1e-6);
}

}  // namespace
}  // namespace morvek
