import numpy as np
import pytest

import morvek as mv
from methods_support import (
    BRANCH_URDF,
    assert_flat,
    base_acceleration,
    base_velocity,
    failing,
    message_and_notes,
    random_base,
    random_pose,
    twist_vector,
    with_base,
)

N = 7  # DOFs of the fixture
LINKS = 10  # links of the fixture


def make_robot(floating, rng):
    """A robot and the base argument its calls take: a floating base state, or None for a fixed base
    placed somewhere off the origin."""
    if floating:
        return mv.FloatingRobot(BRANCH_URDF), random_base(rng)
    robot = mv.Robot(BRANCH_URDF)
    robot.set_base_frame(random_pose(rng))
    return robot, None


def as_matrix(flat, columns):
    """The 6 by n matrix of a flat column-major result."""
    return np.asarray(flat).reshape((columns, 6)).T


def generalized(base, joint_values, base_values):
    return joint_values if base is None else np.concatenate([base_values(base), joint_values])


@pytest.mark.parametrize("floating", [False, True], ids=["fixed", "floating"])
@pytest.mark.parametrize("link", ["base", "forearm", "tool", "slider"])
def test_jacobian_maps_generalized_velocities_to_the_link_twist(floating, link):
    rng = np.random.default_rng(11)
    robot, base = make_robot(floating, rng)
    target = robot.link_id(link)
    n = robot.generalized_count
    for _ in range(3):
        q, qd = rng.uniform(-2.0, 2.0, size=N), rng.normal(size=N)
        jacobian = as_matrix(robot.jacobian(*with_base(base), q, target), n)
        twist = robot.forward_velocity_kinematics(*with_base(base), q, qd, target)
        np.testing.assert_allclose(
            jacobian @ generalized(base, qd, base_velocity), twist_vector(twist), rtol=0, atol=1e-12
        )


@pytest.mark.parametrize("floating", [False, True], ids=["fixed", "floating"])
@pytest.mark.parametrize("link", ["base", "wrist2", "tool", "slider"])
def test_jacobian_derivative_completes_the_link_acceleration(floating, link):
    # The link acceleration is J qdd + dJ/dt qd, with the base's own entries first on a floating base.
    rng = np.random.default_rng(12)
    robot, base = make_robot(floating, rng)
    target = robot.link_id(link)
    n = robot.generalized_count
    for _ in range(3):
        q, qd, qdd = rng.uniform(-2.0, 2.0, size=N), rng.normal(size=N), rng.normal(size=N)
        jacobian = as_matrix(robot.jacobian(*with_base(base), q, target), n)
        derivative = as_matrix(robot.jacobian_derivative(*with_base(base), q, qd, target), n)
        acceleration = robot.forward_acceleration_kinematics(*with_base(base), q, qd, qdd, target)
        expected = jacobian @ generalized(base, qdd, base_acceleration) + derivative @ generalized(
            base, qd, base_velocity
        )
        np.testing.assert_allclose(expected, twist_vector(acceleration), rtol=0, atol=1e-11)


def test_fixed_jacobian_derivative_matches_finite_differences():
    rng = np.random.default_rng(13)
    robot, _ = make_robot(False, rng)
    target = robot.link_id("tool")
    q, qd = rng.uniform(-2.0, 2.0, size=N), rng.normal(size=N)
    h = 1e-6
    difference = (robot.jacobian(q + h * qd, target) - robot.jacobian(q - h * qd, target)) / (2 * h)
    np.testing.assert_allclose(robot.jacobian_derivative(q, qd, target), difference, rtol=0, atol=1e-7)


@pytest.mark.parametrize("floating", [False, True], ids=["fixed", "floating"])
def test_a_given_out_is_returned_filled(floating):
    rng = np.random.default_rng(14)
    robot, base = make_robot(floating, rng)
    q, qd = rng.normal(size=N), rng.normal(size=N)
    length = 6 * robot.generalized_count
    for method, arrays in [(robot.jacobian, (q,)), (robot.jacobian_derivative, (q, qd))]:
        out = np.full(length, np.nan)
        assert method(*with_base(base), *arrays, 5, out=out) is out
        np.testing.assert_array_equal(out, method(*with_base(base), *arrays, 5))
        # A bool target is an integer: True names link 1.
        np.testing.assert_array_equal(method(*with_base(base), *arrays, True), method(*with_base(base), *arrays, 1))


Q = np.linspace(-1.0, 1.0, N)
NAN_Q = np.where(np.arange(N) == 3, np.nan, Q)
BASE = mv.BaseState()
NAN_VELOCITY_BASE = mv.BaseState(velocity=mv.Twist(linear=(0.0, float("nan"), 0.0)))


def closed(cls):
    robot = cls(BRANCH_URDF)
    robot.close()
    return robot


FAILURES = [
    # target not below link_count: refused before the lock, so even a closed robot reports it
    ("target at link_count", lambda r, f: closed(mv.Robot).jacobian(Q, LINKS), ValueError,
     f"invalid link id {LINKS}", None),
    ("floating target at link_count", lambda r, f: closed(mv.FloatingRobot).jacobian_derivative(BASE, Q, Q, LINKS),
     ValueError, f"invalid link id {LINKS}", None),
    # target is converted before out
    ("negative target", lambda r, f: r.jacobian(Q, -1, out="not an array"), OverflowError, None, "target"),
    ("non-integer target", lambda r, f: f.jacobian(BASE, Q, 1.5), TypeError, None, "target"),
    ("base not a BaseState", lambda r, f: f.jacobian(None, Q, 1), TypeError,
     "'None' is not an instance of 'BaseState'", "base"),
    # the same-length check comes before the link id
    ("qd shorter, bad target", lambda r, f: r.jacobian_derivative(Q, Q[:-1], LINKS), ValueError,
     "q and qd must have the same length", None),
    ("floating qd shorter, closed", lambda r, f: closed(mv.FloatingRobot).jacobian_derivative(BASE, Q, Q[:-1], 1),
     ValueError, "q and qd must have the same length", None),
    ("floating out sized for the joints", lambda r, f: f.jacobian(BASE, Q, 1, out=np.zeros(6 * N)), ValueError,
     f"out must contain exactly {6 * (N + 6)} elements", None),
    ("fixed out sized for a floating base", lambda r, f: r.jacobian(Q, 1, out=np.zeros(6 * (N + 6))), ValueError,
     f"out must contain exactly {6 * N} elements", None),
    ("unused base velocity is checked", lambda r, f: f.jacobian(NAN_VELOCITY_BASE, Q, 1), ValueError,
     "invalid base velocity: must contain only finite values", None),
    # lengths against the model are the engine's, with the joint count for both classes
    ("q too short", lambda r, f: r.jacobian(Q[:-1], 1), ValueError, f"expected {N} elements in q, found {N - 1}",
     None),
    ("floating q too short", lambda r, f: f.jacobian_derivative(BASE, Q[:-1], Q[:-1], 1), ValueError,
     f"expected {N} elements in q, found {N - 1}", None),
    ("qd not finite", lambda r, f: r.jacobian_derivative(Q, NAN_Q, 1), ValueError,
     "qd contains a non-finite value", None),
    ("missing arguments", lambda r, f: f.jacobian_derivative(BASE), TypeError,
     "FloatingRobot.jacobian_derivative() missing 3 required positional arguments: 'q', 'qd', and 'target'", None),
    ("too many arguments", lambda r, f: r.jacobian(Q, 1, None, None), TypeError,
     "Robot.jacobian() takes from 2 to 3 positional arguments but 4 were given", None),
]


@pytest.mark.parametrize("case", FAILURES, ids=[case[0] for case in FAILURES])
def test_failures(case):
    _, call, error, message, note = case
    robot, floating = mv.Robot(BRANCH_URDF), mv.FloatingRobot(BRANCH_URDF)
    with pytest.raises(error) as excinfo:
        call(robot, floating)
    text, notes = message_and_notes(excinfo)
    if message is not None:
        assert text == message
    assert notes == ([f"while processing '{note}'"] if note else [])


def test_an_input_passed_as_out_is_refused():
    robot = mv.Robot(BRANCH_URDF)
    shared = np.zeros(6 * N)
    with pytest.raises(ValueError, match="^The given array is already borrowed$"):
        robot.jacobian_derivative(shared[:N], shared[:N], 1, out=shared)


@pytest.mark.parametrize(
    "cls, name, signature",
    [
        (mv.Robot, "jacobian", "($self, q, target, out=None)"),
        (mv.Robot, "jacobian_derivative", "($self, q, qd, target, out=None)"),
        (mv.FloatingRobot, "jacobian", "($self, base, q, target, out=None)"),
        (mv.FloatingRobot, "jacobian_derivative", "($self, base, q, qd, target, out=None)"),
    ],
)
def test_text_signatures(cls, name, signature):
    method = getattr(cls, name)
    assert method.__text_signature__ == signature


def test_calls_keep_no_references_and_leak_nothing():
    rng = np.random.default_rng(15)
    robot, floating = mv.Robot(BRANCH_URDF), mv.FloatingRobot(BRANCH_URDF)
    base = random_base(rng)
    q, qd = rng.normal(size=N), rng.normal(size=N)
    out, floating_out = np.empty(6 * N), np.empty(6 * (N + 6))
    watched = (robot, floating, base, q, qd, out, floating_out)
    calls = [
        lambda: robot.jacobian(q, 4, out=out),
        lambda: robot.jacobian_derivative(list(q), qd, 4),
        lambda: floating.jacobian(base, q, 4, out=floating_out),
        lambda: floating.jacobian_derivative(base, q, qd[::-1], 4),
        failing(lambda: robot.jacobian(q, LINKS, out=out), ValueError),
        failing(lambda: robot.jacobian_derivative(q, qd, 4, out=q), ValueError),
        failing(lambda: floating.jacobian(base, q[:-1], 4, out=floating_out), ValueError),
        failing(lambda: floating.jacobian_derivative(base, q, qd[:-1], -1), OverflowError),
    ]
    for call in calls:
        assert_flat(call, *watched)
