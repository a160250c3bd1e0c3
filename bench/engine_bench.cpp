// Times every engine computation on each robot, with nothing around it: no argument conversion, no lock, no
// interpreter. bench/bench.py sets these medians beside the times of the same calls made from Python.
//
//   morvek_bench [--json] [--fixed PATH]... [--floating PATH]...
//
// Without robot arguments it runs the bundled arm as a fixed-base robot and the bundled quadruped and humanoid
// as floating-base ones. Each robot is loaded once; a set of random states is drawn once and the calls cycle
// through it. A computation is timed in batches long enough for the clock (about a millisecond), the batch
// repeated; the median per-call time is reported. --json prints one JSON object per line instead of a table.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "robot/dynamics/forward_dynamics.hpp"
#include "robot/dynamics/mass_matrix.hpp"
#include "robot/dynamics/newton_euler.hpp"
#include "robot/kinematics/forward_kinematics.hpp"
#include "robot/kinematics/inverse_kinematics.hpp"
#include "robot/kinematics/jacobian.hpp"
#include "robot/loads.hpp"
#include "robot/model.hpp"
#include "robot/pose_check.hpp"
#include "robot/robot_core.hpp"
#include "robot/workspace.hpp"

#ifndef MORVEK_ROBOTS_DIR
#define MORVEK_ROBOTS_DIR "examples/robots"
#endif

namespace {

using namespace morvek;

constexpr std::size_t kStates = 32;
constexpr int kRepeats = 15;
constexpr double kBatchSeconds = 1e-3;

struct RobotArgument {
    std::string path;
    bool floating = false;
};

// One draw of every input a computation may take.
struct State {
    std::vector<double> q, qd, qdd, forces;
    BaseState base;
};

struct Timing {
    std::string method;
    double median_ns = 0.0;
    std::uint64_t batch = 0;
    std::string error;  // the engine's message when the computation failed on its first call
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `call(i)` runs the computation on state i % kStates and returns its status.
template <class Call>
Timing time_calls(const std::string& method, const Call& call) {
    Timing timing;
    timing.method = method;
    if (Status first = call(0); !first.ok()) {
        timing.error = first.error().message();
        return timing;
    }
    // Grow the batch until it lasts long enough to be timed reliably.
    std::uint64_t batch = 1;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < batch; ++i) (void)call(i);
        if (seconds_since(start) >= kBatchSeconds || batch >= (1u << 24)) break;
        batch *= 2;
    }
    std::vector<double> per_call;
    per_call.reserve(kRepeats);
    for (int r = 0; r < kRepeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; i < batch; ++i) (void)call(i);
        per_call.push_back(seconds_since(start) * 1e9 / static_cast<double>(batch));
    }
    std::nth_element(per_call.begin(), per_call.begin() + kRepeats / 2, per_call.end());
    timing.median_ns = per_call[kRepeats / 2];
    timing.batch = batch;
    return timing;
}

// SplitMix64: a generator bench/bench.py implements as well, so that both benchmarks time their calls on the
// same numbers (an inverse kinematics solve takes as many steps as its start and target ask for).
class Draws {
public:
    explicit Draws(std::uint64_t seed) : state_(seed) {}

    // A double in [low, high): the top 53 bits as a fraction, scaled; every step is one exact rounding, so
    // Python's floats give the same values.
    double uniform(double low, double high) {
        state_ += 0x9E3779B97F4A7C15u;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        z ^= z >> 31;
        return low + (high - low) * (static_cast<double>(z >> 11) * 0x1.0p-53);
    }

    std::vector<double> uniform(std::size_t count, double low, double high) {
        std::vector<double> values(count);
        for (double& v : values) v = uniform(low, high);
        return values;
    }

    Vec3 uniform3(double low, double high) {
        const double x = uniform(low, high);
        const double y = uniform(low, high);
        return {x, y, uniform(low, high)};
    }

private:
    std::uint64_t state_;
};

// A pose as a caller hands it in: checked, then used with its quaternion normalised. A pose the check refuses
// would be refused to the caller, so none is timed; the identity stands in for it.
Isometry usable_pose(const Isometry& given) {
    return pose_is_usable(given) ? normalise_pose(given) : Isometry::identity();
}

// Joint positions in [-1, 1] rad, which keeps them inside the bundled robots' limits, velocities in [-2, 2],
// accelerations and forces in [-5, 5]; a random base orientation (a point of [-1, 1]^4, normalised),
// position and motion. Drawn state by state, in this order.
std::vector<State> draw_states(const RobotModel& model, bool floating, std::uint64_t seed) {
    Draws draws(seed);
    const std::size_t n = model.dof_count();
    std::vector<State> states(kStates);
    for (State& s : states) {
        s.q = draws.uniform(n, -1.0, 1.0);
        s.qd = draws.uniform(n, -2.0, 2.0);
        s.qdd = draws.uniform(n, -5.0, 5.0);
        s.forces = draws.uniform(n + (floating ? 6 : 0), -5.0, 5.0);
        const std::vector<double> xyzw = draws.uniform(4, -1.0, 1.0);
        const Vec3 translation = draws.uniform3(-1.0, 1.0);
        const Vec3 angular_velocity = draws.uniform3(-1.0, 1.0);
        const Vec3 linear_velocity = draws.uniform3(-1.0, 1.0);
        const Vec3 angular_acceleration = draws.uniform3(-2.0, 2.0);
        s.base.frame = usable_pose({{xyzw[0], xyzw[1], xyzw[2], xyzw[3]}, translation});
        s.base.velocity = {angular_velocity, linear_velocity};
        s.base.acceleration = {angular_acceleration, draws.uniform3(-2.0, 2.0)};
    }
    return states;
}

// A payload-like load on the target link, the same for every call of the timing with a load.
std::vector<LoadRecord> bench_loads(LinkId target) {
    return {LoadRecord{target, Vec3(0.0, 0.05, 0.0), Vec3(0.0, 0.0, 14.7)}};
}

std::vector<Timing> time_robot(const std::shared_ptr<const RobotModel>& model, bool floating) {
    RobotCore core = RobotCore::create(model);
    const std::vector<State> states = draw_states(*model, floating, 20261216);
    const std::size_t n = model->dof_count();
    const std::size_t size = n + (floating ? 6 : 0);
    const LinkId target{model->model_id, model->link_count() - 1};
    const std::vector<LoadRecord> loads = bench_loads(target);
    std::vector<double> out(std::max(size * size, 6 * size));  // room for the largest output
    const std::span<double> out_n(out.data(), size);
    const std::span<double> out_jacobian(out.data(), 6 * size);
    const SpatialVector at_rest = SpatialVector::zero();
    Workspace& ws = core.workspace;

    // The base as each robot kind computes with it: the stored base frame at rest, or the drawn state.
    auto base_of = [&](const State& s) -> const BaseState& { return s.base; };
    auto pose_of = [&](const State& s) -> const Isometry& { return floating ? s.base.frame : core.base_frame; };
    auto twist_of = [&](const State& s) -> const SpatialVector& { return floating ? s.base.velocity : at_rest; };
    auto accel_of = [&](const State& s) -> const SpatialVector& { return floating ? s.base.acceleration : at_rest; };
    auto state = [&](std::size_t i) -> const State& { return states[i % kStates]; };

    std::vector<Timing> timings;
    auto add = [&](const char* method, const auto& call) {
        timings.push_back(time_calls(method, call));
    };
    auto status_of = [](const auto& result) -> Status {
        if (result.ok()) return {};
        return result.error();
    };

    add("forward_kinematics", [&](std::size_t i) {
        const State& s = state(i);
        return status_of(compute_link_pose(*model, pose_of(s), s.q, target, ws.chain));
    });
    add("forward_kinematics_all", [&](std::size_t i) {
        const State& s = state(i);
        return compute_all_link_poses(*model, pose_of(s), s.q, ws.frames, core.link_poses);
    });
    add("forward_velocity_kinematics", [&](std::size_t i) {
        const State& s = state(i);
        return status_of(
            compute_link_twist(*model, pose_of(s), twist_of(s), s.q, s.qd, target, Isometry::identity(), ws.chain));
    });
    add("forward_acceleration_kinematics", [&](std::size_t i) {
        const State& s = state(i);
        return status_of(compute_link_acceleration(*model, pose_of(s), twist_of(s), accel_of(s), s.q, s.qd, s.qdd,
                                                   target, ws.chain));
    });
    add("jacobian", [&](std::size_t i) {
        const State& s = state(i);
        return floating ? compute_jacobian_floating(core, base_of(s), s.q, target, out_jacobian)
                        : compute_jacobian_fixed(core, s.q, target, out_jacobian);
    });
    add("jacobian_derivative", [&](std::size_t i) {
        const State& s = state(i);
        return floating ? compute_jacobian_derivative_floating(core, base_of(s), s.q, s.qd, target, out_jacobian)
                        : compute_jacobian_derivative_fixed(core, s.q, s.qd, target, out_jacobian);
    });
    const std::span<const LoadRecord> no_loads;
    add("gravity", [&](std::size_t i) {
        const State& s = state(i);
        return floating ? compute_gravity_floating(core, base_of(s), s.q, no_loads, out_n)
                        : compute_gravity_fixed(core, s.q, no_loads, out_n);
    });
    add("inverse_dynamics", [&](std::size_t i) {
        const State& s = state(i);
        return floating ? compute_inverse_dynamics_floating(core, base_of(s), s.q, s.qd, s.qdd, no_loads, out_n)
                        : compute_inverse_dynamics_fixed(core, s.q, s.qd, s.qdd, no_loads, out_n);
    });
    add("inverse_dynamics+load", [&](std::size_t i) {
        const State& s = state(i);
        return floating ? compute_inverse_dynamics_floating(core, base_of(s), s.q, s.qd, s.qdd, loads, out_n)
                        : compute_inverse_dynamics_fixed(core, s.q, s.qd, s.qdd, loads, out_n);
    });
    add("velocity_product_forces", [&](std::size_t i) {
        const State& s = state(i);
        return floating ? compute_velocity_product_forces_floating(core, base_of(s), s.q, s.qd, out_n)
                        : compute_velocity_product_forces_fixed(core, s.q, s.qd, out_n);
    });
    add("mass_matrix", [&](std::size_t i) {
        const State& s = state(i);
        const std::span<double> out_mass(out.data(), size * size);
        return floating ? compute_mass_matrix_floating(core, base_of(s), s.q, out_mass)
                        : compute_mass_matrix_fixed(core, s.q, out_mass);
    });
    add("forward_dynamics", [&](std::size_t i) {
        const State& s = state(i);
        return compute_forward_dynamics(*model, floating, pose_of(s), twist_of(s), s.q, s.qd, s.forces, no_loads, ws,
                                        out_n);
    });
    if (!floating) {
        // From 0.1 rad away on every joint towards the pose of each drawn posture; a solve that ends without
        // a solution (a limit, no convergence) still counts: its time is what a caller waits.
        std::vector<Isometry> desired(kStates);
        std::vector<std::vector<double>> start(kStates);
        for (std::size_t j = 0; j < kStates; ++j) {
            desired[j] = usable_pose(*compute_link_pose(*model, core.base_frame, states[j].q, target, ws.chain));
            start[j] = states[j].q;
            for (double& v : start[j]) v += 0.1;
        }
        const IkOptions options;
        add("inverse_kinematics", [&](std::size_t i) {
            const Status solved = solve_inverse_kinematics(core, start[i % kStates], target, desired[i % kStates],
                                                           options, out_n);
            return solved.ok() || i > 0 ? Status{} : solved;
        });
    }
    return timings;
}

std::string json_escape(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            escaped += code;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

int usage() {
    std::fprintf(stderr, "usage: morvek_bench [--json] [--fixed PATH]... [--floating PATH]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::vector<RobotArgument> robots;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if ((std::strcmp(argv[i], "--fixed") == 0 || std::strcmp(argv[i], "--floating") == 0) && i + 1 < argc) {
            const bool floating = std::strcmp(argv[i], "--floating") == 0;
            robots.push_back({argv[++i], floating});
        } else {
            return usage();
        }
    }
    if (robots.empty()) {
        robots = {{std::string(MORVEK_ROBOTS_DIR) + "/arm7.urdf", false},
                  {std::string(MORVEK_ROBOTS_DIR) + "/quadruped.urdf", true},
                  {std::string(MORVEK_ROBOTS_DIR) + "/humanoid.urdf", true}};
    }

    if (!json) std::printf("%-12s %-9s %-32s %14s %10s\n", "robot", "base", "method", "median [ns]", "batch");
    for (const RobotArgument& robot : robots) {
        auto loaded = load_urdf_model(robot.path);
        if (!loaded.ok()) {
            std::fprintf(stderr, "%s: %s\n", robot.path.c_str(), loaded.error().message().c_str());
            return 1;
        }
        const std::shared_ptr<const RobotModel> model = *loaded;
        const char* base = robot.floating ? "floating" : "fixed";
        for (const Timing& t : time_robot(model, robot.floating)) {
            if (json) {
                std::printf("{\"robot\": \"%s\", \"path\": \"%s\", \"base\": \"%s\", \"method\": \"%s\", ",
                            json_escape(model->name).c_str(), json_escape(robot.path).c_str(), base, t.method.c_str());
                if (t.error.empty()) {
                    std::printf("\"median_ns\": %.3f, \"batch\": %llu, \"repeats\": %d}\n", t.median_ns,
                                static_cast<unsigned long long>(t.batch), kRepeats);
                } else {
                    std::printf("\"error\": \"%s\"}\n", json_escape(t.error).c_str());
                }
            } else if (t.error.empty()) {
                std::printf("%-12s %-9s %-32s %14.1f %10llu\n", model->name.c_str(), base, t.method.c_str(),
                            t.median_ns, static_cast<unsigned long long>(t.batch));
            } else {
                std::printf("%-12s %-9s %-32s %14s   %s\n", model->name.c_str(), base, t.method.c_str(), "error",
                            t.error.c_str());
            }
        }
    }
    return 0;
}
