#include "robot/kinematics/inverse_kinematics.hpp"

#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>

#include "robot/kinematics/forward_kinematics.hpp"
#include "robot/kinematics/jacobian.hpp"
#include "robot/kinematics/joint_transform.hpp"

namespace morvek {
namespace {

constexpr double kLimitMargin = 1e-12;

bool positive_and_finite(double value) { return std::isfinite(value) && value > 0.0; }

Status check_options(const IkOptions& options) {
    if (options.max_iterations == 0) return errors::InvalidIkOptions{"max_iterations", "must be greater than zero"};
    constexpr const char* reason = "must be finite and greater than zero";
    if (!positive_and_finite(options.translation_tolerance))
        return errors::InvalidIkOptions{"translation_tolerance", reason};
    if (!positive_and_finite(options.rotation_tolerance)) return errors::InvalidIkOptions{"rotation_tolerance", reason};
    if (!positive_and_finite(options.damping)) return errors::InvalidIkOptions{"damping", reason};
    if (!positive_and_finite(options.max_step_norm)) return errors::InvalidIkOptions{"max_step_norm", reason};
    return {};
}

bool all_finite(const Isometry& pose) {
    const Quat& r = pose.rotation;
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.z) && std::isfinite(r.w) &&
           pose.translation.allFinite();
}

// Rotation vector (axis times angle, angle in [0, π]) of the rotation from `current` to `target`.
Vec3 rotation_error(const Quat& target, const Quat& current) {
    const Quat e = target * current.conjugate();
    Vec3 v = e.vec();
    if (e.w < 0.0) v = -v;
    const double squared = v.squaredNorm();
    if (!(squared > 0.0)) return Vec3::Zero();
    const double norm = std::sqrt(squared);
    const double angle = 2.0 * std::atan2(norm, std::abs(e.w));
    return angle * v / norm;
}

double norm3(const Vec3& v) { return std::sqrt(v.x() * v.x() + v.y() * v.y() + v.z() * v.z()); }

}  // namespace

Status check_solution_limits(const RobotModel& model, std::span<const double> positions) {
    const std::size_t count = std::min(model.dof_count(), positions.size());
    for (std::size_t d = 0; d < count; ++d) {
        const std::uint64_t j = model.dof_joints[d];
        MORVEK_INVARIANT(j < model.joints.size(), "DOF joint index outside the model");
        const Joint& joint = model.joints[j];
        const double position = positions[d];
        if (position > joint.upper + kLimitMargin || position < joint.lower - kLimitMargin)
            return errors::IkJointLimitViolation{d, joint.name, position, joint.lower, joint.upper};
    }
    return {};
}

Status solve_inverse_kinematics(RobotCore& core, std::span<const double> initial_q, LinkId link,
                                const Isometry& world_T_target, const IkOptions& options, std::span<double> output) {
    const RobotModel& model = *core.model;
    Workspace& ws = core.workspace;
    const std::size_t n = model.dof_count();

    MORVEK_TRY(check_joint_slice(model, initial_q, "initial_q"));
    if (output.size() != n) return wrong_length("inverse kinematics output", n, output.size());
    if (!model.owns(link)) return errors::InvalidLinkId{};
    if (ws.ik_positions.size() != n) return wrong_length("IK joint workspace", n, ws.ik_positions.size());
    if (ws.ik_step.size() != n) return wrong_length("IK step workspace", n, ws.ik_step.size());
    MORVEK_TRY(check_options(options));
    const Isometry& world_T_base = core.base_frame;
    if (!all_finite(world_T_base.inverse() * world_T_target)) return errors::NonFiniteIkInput{"target frame"};

    // The target in the base frame.
    const Quat target_rotation = world_T_base.rotation.conjugate() * world_T_target.rotation;
    const Vec3 target_position = world_T_base.rotation.inverse_rotate(world_T_target.translation - world_T_base.translation);

    std::span<double> positions(ws.ik_positions);
    std::span<double> step(ws.ik_step);
    std::copy(initial_q.begin(), initial_q.end(), positions.begin());
    const std::size_t count = collect_link_chain(model.joint_parent_link, link.link_index, ws.chain);
    const std::span<const std::uint64_t> chain(ws.chain.data(), count);
    std::span<double> jacobian(ws.jacobian_buffer);
    std::fill(jacobian.begin(), jacobian.end(), 0.0);
    MORVEK_INVARIANT(jacobian.size() == 6 * n, "Jacobian workspace of the wrong length");

    const double damping_squared = options.damping * options.damping;
    std::uint64_t iteration = 0;
    for (;;) {
        MORVEK_TRY(compute_chain_frames(model, positions, chain, ws.frames));
        auto pose = compute_chain_jacobian(model, ws.frames, link.link_index, chain, jacobian, false);
        if (!pose.ok()) return std::move(pose).error();

        const Vec3 e_p = target_position - pose->translation;
        const double translation_error = norm3(e_p);
        const Vec3 e_r = rotation_error(target_rotation, pose->rotation);
        const double rotation_error_norm = norm3(e_r);

        if (translation_error <= options.translation_tolerance && rotation_error_norm <= options.rotation_tolerance) {
            MORVEK_TRY(check_solution_limits(model, positions));
            std::copy(positions.begin(), positions.end(), output.begin());
            return {};
        }
        if (iteration == options.max_iterations)
            return errors::IkNotConverged{options.max_iterations, translation_error, rotation_error_norm};

        // A = damping² I + J Jᵀ over the chain's DOF columns. The off-diagonal start values are damping² · 0, so
        // an overflowing damping makes them NaN and the factorisation fails.
        Mat6 a;
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 6; ++c) a(r, c) = damping_squared * (r == c ? 1.0 : 0.0);
        for (const std::uint64_t j : chain) {
            const auto& dof = model.joint_dof[j];
            if (!dof) continue;
            const Eigen::Map<const Vec6> column(jacobian.data() + 6 * *dof);
            a.noalias() += column * column.transpose();
        }
        ++iteration;

        // A pivot that is not greater than 0 stops the factorisation with NumericalIssue; a NaN pivot does not
        // stop it but leaves a NaN on the factor's diagonal.
        const Eigen::LLT<Mat6> factor(a);
        bool factored = factor.info() == Eigen::Success;
        for (int k = 0; k < 6 && factored; ++k) factored = factor.matrixLLT()(k, k) > 0.0;
        if (!factored) return errors::IkNumericalFailure{iteration};

        Vec6 rhs;
        rhs << e_r, e_p;
        const Vec6 x = factor.solve(rhs);

        double squared_norm = 0.0;
        for (const std::uint64_t j : chain) {
            const auto& dof = model.joint_dof[j];
            if (!dof) continue;
            const Eigen::Map<const Vec6> column(jacobian.data() + 6 * *dof);
            step[*dof] = column.dot(x);
            squared_norm += step[*dof] * step[*dof];
        }
        const double step_norm = std::sqrt(squared_norm);
        if (!std::isfinite(step_norm)) return errors::IkNumericalFailure{iteration};
        const double scale = step_norm > options.max_step_norm ? options.max_step_norm / step_norm : 1.0;
        for (const std::uint64_t j : chain) {
            const auto& dof = model.joint_dof[j];
            if (!dof) continue;
            positions[*dof] = step[*dof] * scale + positions[*dof];
        }
    }
}

}  // namespace morvek
