// The two walks along a link's chain, from the root outwards over the moving bodies between the link and the root
// (collect_body_chain).
//
// walk_poses composes the chain's poses as quaternions (Isometry): the link poses, the Jacobian's axes and
// origins and the inverse-kinematics error are made of them. A composition takes 34 products in that form
// against the matrix form's 36 to 48, and the sign of a link pose's quaternion is part of the result.
//
// walk_chain carries base_T_body as a matrix (Transform) and, as asked, the joint's motion subspace S_b, the
// body's velocity V_b = V_λ + S_b q̇ and its acceleration A_b = A_λ + S_b q̈ + V_b × S_b q̇: the Newton-Euler
// forward pass's recursion, taken in the base frame, which does not move, instead of in each body's own. S, V
// and A are in base axes about the base origin, the base at rest. It serves the twists, accelerations and the
// Jacobian's derivative, which turn an axis and a velocity per body. The walk takes V_λ × S_b q̇ for the last
// term, which is the same motion (S_b q̇ × S_b q̇ = 0) and does not wait for V_b.
#pragma once

#include <cstdint>
#include <span>

#include "robot/model.hpp"
#include "robot/moving_bodies.hpp"
#include "robot/spatial.hpp"

namespace morvek {

enum class ChainRates { velocities, accelerations };

// The state after the last body of a walk (the base itself and zero motion for an empty chain).
struct ChainMotion {
    Transform base_T_body;
    Motion velocity;
    Motion acceleration;
};

// Walks `chain` (as collect_body_chain writes it) from its last entry, the child of the root, to its first.
// visit(b, body, base_T_body, S, V) sees each body in turn. q, qd and qdd hold N numbers (qdd only for
// accelerations).
template <ChainRates rates, class Visit>
[[gnu::always_inline]] inline ChainMotion walk_chain(const RobotModel& model, std::span<const std::uint64_t> chain,
                                                     std::span<const double> q, std::span<const double> qd,
                                                     std::span<const double> qdd, Visit&& visit) {
    // base_T_body of the body walked last and of the one before, in turn.
    Transform frames[2];
    int last = 0;
    Motion V, A;
    for (std::size_t i = chain.size(); i-- > 0;) {
        const std::uint64_t b = chain[i];
        const MovingBody& body = model.bodies[b];
        Transform X;
        set_body_transform(body, q[b - 1], X);
        // A child of the root's joint transform is its base_T_body.
        if (body.parent == 0)
            frames[1 - last] = X;
        else
            compose_with_parent(body, frames[last], X, frames[1 - last]);
        last = 1 - last;
        const Transform& W = frames[last];
        const Motion S = subspace_in(body, W);
        const Motion v_J = qd[b - 1] * S;
        if constexpr (rates == ChainRates::accelerations) A += qdd[b - 1] * S + cross(V, v_J);
        V += v_J;
        visit(b, body, W, S, V);
    }
    return {frames[last], V, A};
}

// start_T_body of the last body on `chain` (start_T_base for an empty chain), composing start_T_base * X_1 * ...
// * X_b in this order; visit(b, body, start_T_body) sees each body in turn.
template <class Visit>
[[gnu::always_inline]] inline Isometry walk_poses(const RobotModel& model, std::span<const std::uint64_t> chain,
                                                  const Isometry& start_T_base, std::span<const double> q,
                                                  Visit&& visit) {
    Isometry start_T_body = start_T_base;
    for (std::size_t i = chain.size(); i-- > 0;) {
        const std::uint64_t b = chain[i];
        const MovingBody& body = model.bodies[b];
        start_T_body = start_T_body * body_pose(body, q[b - 1]);
        visit(b, body, start_T_body);
    }
    return start_T_body;
}

// A walk that looks at no body on the way.
inline constexpr auto kPassBy = [](std::uint64_t, const MovingBody&, const auto&...) {};

// start_T_link from start_T_body of the link's body.
inline Transform link_frame(const RobotModel& model, std::uint64_t link, const Transform& start_T_body) {
    const LinkPlacement& placement = model.link_placements[link];
    return placement.merged ? start_T_body * placement.body_T_link : start_T_body;
}

// The same for a pose.
inline Isometry link_frame(const RobotModel& model, std::uint64_t link, const Isometry& start_T_body) {
    const LinkPlacement& placement = model.link_placements[link];
    return placement.merged ? start_T_body * placement.body_T_link_pose : start_T_body;
}

// The link's origin in start coordinates, from start_T_body of the link's body.
template <class T>
inline Vec3 link_origin(const RobotModel& model, std::uint64_t link, const T& start_T_body) {
    const LinkPlacement& placement = model.link_placements[link];
    return placement.merged ? start_T_body.apply(placement.body_T_link.translation) : start_T_body.translation;
}

}  // namespace morvek
