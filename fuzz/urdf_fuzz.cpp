// libFuzzer target for the URDF loader: any bytes go through the in-memory model build, and every model that
// loads is then put through the main computations with joint values drawn from the input itself, so that odd
// but valid models (zero masses, huge or tiny numbers, deep or wide trees) are computed on as well as parsed.
//
// Errors are values and are expected; what counts as a finding is a crash, a sanitizer report, an escaping
// exception (an InternalFailure included: a loaded model must satisfy every invariant the algorithms assert)
// or a failure that contradicts the loader's promise (a loaded model whose computations refuse their own
// correctly sized, finite inputs). An input derived from another computation's output counts as such only when
// it is finite: inverse dynamics of an absurd but finite model (a mass or an offset near the largest double)
// may overflow, and forward dynamics then rightly refuses those forces.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "robot/dynamics/forward_dynamics.hpp"
#include "robot/dynamics/mass_matrix.hpp"
#include "robot/dynamics/newton_euler.hpp"
#include "robot/kinematics/forward_kinematics.hpp"
#include "robot/kinematics/inverse_kinematics.hpp"
#include "robot/kinematics/jacobian.hpp"
#include "robot/model_build.hpp"
#include "robot/pose_check.hpp"
#include "robot/robot_core.hpp"

namespace {

// Larger models only slow the search down without reaching new code.
constexpr std::size_t kMaxDofs = 64;

// A deterministic stream of joint values in [-pi, pi], seeded from the input bytes.
class ValueStream {
public:
    ValueStream(const std::uint8_t* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) state_ = (state_ ^ data[i]) * 0x100000001b3ULL;
    }
    double next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return (static_cast<double>(state_ >> 11) * 0x1.0p-53 * 2.0 - 1.0) * 3.141592653589793;
    }

private:
    std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

bool all_finite(std::span<const double> values) {
    return std::all_of(values.begin(), values.end(), [](double value) { return std::isfinite(value); });
}

[[noreturn]] void report(const char* what, const morvek::EngineError& error) {
    std::fprintf(stderr, "%s refused valid input: %s\n", what, error.message().c_str());
    std::abort();
}

template <class R>
void expect_ok(const char* what, const R& result) {
    if (!result.ok()) report(what, result.error());
}

// The dynamics may legitimately fail numerically on a model with degenerate inertias; any other error is a
// refusal of valid input.
template <class R>
void expect_ok_or_numerical(const char* what, const R& result) {
    if (result.ok()) return;
    switch (result.error().kind()) {
        case morvek::ErrorKind::NumericalFailure:
        case morvek::ErrorKind::ForwardDynamicsSingularJointInertia:
        case morvek::ErrorKind::ForwardDynamicsSingularBaseInertia:
        case morvek::ErrorKind::ForwardDynamicsIllConditionedBaseInertia:
            return;
        default:
            report(what, result.error());
    }
}

void compute_on(const std::shared_ptr<const morvek::RobotModel>& model, ValueStream& values) {
    using namespace morvek;
    const std::size_t n = model->dof_count();
    const std::size_t links = model->link_count();
    RobotCore core = RobotCore::create(model);

    std::vector<double> q(n), qd(n), qdd(n);
    for (std::size_t i = 0; i < n; ++i) {
        q[i] = values.next();
        qd[i] = values.next();
        qdd[i] = values.next();
    }
    const std::span<const LoadRecord> no_loads;

    std::vector<Isometry> poses(links);
    expect_ok("all link poses", compute_all_link_poses(*model, core.base_frame, q, core.workspace.frames, poses));

    const LinkId last{model->model_id, links - 1};
    expect_ok("link pose", compute_link_pose(*model, core.base_frame, q, last, core.workspace.chain));

    std::vector<double> jacobian(6 * n);
    expect_ok("jacobian", compute_jacobian_fixed(core, q, last, jacobian));

    std::vector<double> forces(n);
    expect_ok_or_numerical("gravity", compute_gravity_fixed(core, q, no_loads, forces));
    expect_ok_or_numerical("inverse dynamics",
                           compute_inverse_dynamics_fixed(core, q, qd, qdd, no_loads, forces));

    std::vector<double> mass(n * n);
    expect_ok_or_numerical("mass matrix", compute_mass_matrix_fixed(core, q, mass));

    std::vector<double> accelerations(n);
    if (all_finite(forces)) {
        expect_ok_or_numerical("forward dynamics",
                               compute_forward_dynamics(*model, false, core.base_frame, SpatialVector::zero(), q, qd,
                                                        forces, no_loads, core.workspace, accelerations));
    }

    std::vector<double> jacobian_derivative(6 * n);
    expect_ok("jacobian derivative", compute_jacobian_derivative_fixed(core, q, qd, last, jacobian_derivative));

    // A floating base moving in every direction, turned and placed by a pose that goes through the pose check
    // and is used normalised, as a caller's pose is.
    BaseState base{};
    for (int i = 0; i < 3; ++i) {
        base.velocity.angular[i] = values.next();
        base.velocity.linear[i] = values.next();
        base.acceleration.angular[i] = values.next();
        base.acceleration.linear[i] = values.next();
        base.frame.translation[i] = values.next();
    }
    const Quat drawn_rotation{values.next(), values.next(), values.next(), values.next()};
    const Isometry drawn_frame{drawn_rotation, base.frame.translation};
    if (pose_is_usable(drawn_frame)) {
        base.frame = normalise_pose(drawn_frame);
        const std::size_t g = n + 6;
        std::vector<double> floating_mass(g * g);
        expect_ok_or_numerical("floating mass matrix", compute_mass_matrix_floating(core, base, q, floating_mass));
        std::vector<double> floating_forces(g);
        expect_ok_or_numerical("floating inverse dynamics",
                               compute_inverse_dynamics_floating(core, base, q, qd, qdd, no_loads, floating_forces));
        std::vector<double> floating_accelerations(g);
        if (all_finite(floating_forces)) {
            expect_ok_or_numerical("floating forward dynamics",
                                   compute_forward_dynamics(*model, true, base.frame, base.velocity, q, qd,
                                                            floating_forces, no_loads, core.workspace,
                                                            floating_accelerations));
        }
    }

    // A few solver iterations towards a pose the model reaches (a pose the check refuses, one beyond the range
    // of doubles, say, is not solved for); any of the solver's own failures may come.
    Result<Isometry> target = compute_link_pose(*model, core.base_frame, qd, last, core.workspace.chain);
    expect_ok("link pose", target);
    if (!pose_is_usable(*target)) return;
    IkOptions options;
    options.max_iterations = 5;
    std::vector<double> solution(n);
    const Status solved = solve_inverse_kinematics(core, q, last, normalise_pose(*target), options, solution);
    if (!solved.ok()) {
        switch (solved.error().kind()) {
            case ErrorKind::IkNumericalFailure:
            case ErrorKind::IkJointLimitViolation:
            case ErrorKind::IkNotConverged:
                break;
            default:
                report("inverse kinematics", solved.error());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto model = morvek::build_model_from_urdf_text(text);
    if (!model.ok()) {
        // Every refusal must carry a message the user can read.
        if (model.error().message().empty()) std::abort();
        return 0;
    }
    if (model.value()->dof_count() > kMaxDofs) return 0;
    ValueStream values(data, size);
    compute_on(model.value(), values);
    return 0;
}
