import numpy as np
import pytest

import morvek as mv
from methods_support import BRANCH_URDF, assert_flat, failing, message_and_notes, random_pose

N = 7  # DOFs of the fixture
LINKS = 10  # links of the fixture
LIMIT = 3.0  # every limited joint of the fixture stays within [-3, 3] (the slider within [-0.3, 0.3])


def assert_same_pose(actual, expected, atol=1e-6):
    np.testing.assert_allclose(actual.translation, expected.translation, rtol=0, atol=atol)
    # q and -q are one rotation
    sign = np.sign(np.dot(actual.rotation_xyzw, expected.rotation_xyzw))
    np.testing.assert_allclose(sign * np.array(actual.rotation_xyzw), expected.rotation_xyzw, rtol=0, atol=atol)


def placed_robot(rng):
    robot = mv.Robot(BRANCH_URDF)
    robot.set_base_frame(random_pose(rng))
    return robot


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("link", ["tool", "wrist2"])
def test_reaches_a_pose_of_a_random_configuration(seed, link):
    rng = np.random.default_rng(seed)
    robot = placed_robot(rng)
    target = robot.link_id(link)
    wanted = rng.uniform(-1.5, 1.5, size=N)
    wanted[1] = rng.uniform(-0.2, 0.2)  # the slider is off the arm's chain and keeps its start value
    desired = robot.forward_kinematics(wanted, target)
    start = wanted + rng.uniform(-0.3, 0.3, size=N)
    start[1] = wanted[1]
    solution = robot.inverse_kinematics(start, target, desired, mv.IkOptions(max_iterations=500))
    assert solution.shape == (N,)
    assert_same_pose(robot.forward_kinematics(solution, target), desired)
    assert solution[1] == start[1]
    assert np.all(np.abs(solution) <= LIMIT)


def test_default_options_and_desired_normalisation():
    rng = np.random.default_rng(7)
    robot = placed_robot(rng)
    target = robot.link_id("tool")
    desired = robot.forward_kinematics(rng.uniform(-1.0, 1.0, size=N), target)
    start = np.zeros(N)
    reference = robot.inverse_kinematics(start, target, desired)
    for options in (None, mv.IkOptions()):
        np.testing.assert_array_equal(robot.inverse_kinematics(start, target, desired, options=options), reference)
    # A pose with its quaternion scaled is the same pose.
    scaled = mv.Pose(desired.translation, tuple(3.0 * np.array(desired.rotation_xyzw)))
    np.testing.assert_allclose(robot.inverse_kinematics(start, target, scaled), reference, rtol=0, atol=1e-9)
    # The options reach the solver: one iteration cannot get there from far away.
    with pytest.raises(mv.SolverError, match="^inverse kinematics did not converge after 1 iterations"):
        robot.inverse_kinematics(start, target, desired, mv.IkOptions(max_iterations=1))


def test_out_is_returned_filled_or_kept_on_failure():
    rng = np.random.default_rng(8)
    robot = placed_robot(rng)
    target = robot.link_id("tool")
    desired = robot.forward_kinematics(rng.uniform(-1.0, 1.0, size=N), target)
    out = np.full(N, -7.0)
    assert robot.inverse_kinematics(np.zeros(N), target, desired, out=out) is out
    assert_same_pose(robot.forward_kinematics(out, target), desired)
    kept = out.copy()
    with pytest.raises(mv.SolverError):
        robot.inverse_kinematics(np.zeros(N), target, desired, mv.IkOptions(max_iterations=1), out=out)
    np.testing.assert_array_equal(out, kept)


def test_a_solution_outside_the_limits_is_refused():
    # The slider starts beyond its limit; it is off the tool's chain, so it stays there and fails the check.
    robot = mv.Robot(BRANCH_URDF)
    target = robot.link_id("tool")
    start = np.zeros(N)
    start[1] = 0.5
    with pytest.raises(mv.SolverError, match=r"^inverse-kinematics solution 0\.500000 for joint 1 \(j_slide\)"):
        robot.inverse_kinematics(start, target, robot.forward_kinematics(start, target))


Q = np.zeros(N)
POSE = mv.Pose((0.5, 0.0, 0.5))
ZERO_QUATERNION = mv.Pose((0.5, 0.0, 0.5), (0.0, 0.0, 0.0, 0.0))
INFINITE = mv.Pose((float("inf"), 0.0, 0.5))


def closed():
    robot = mv.Robot(BRANCH_URDF)
    robot.close()
    return robot


FAILURES = [
    ("desired None", lambda r: r.inverse_kinematics(Q, 8, None), TypeError, "'None' is not an instance of 'Pose'",
     "desired"),
    ("desired not a Pose", lambda r: r.inverse_kinematics(Q, 8, mv.Twist()), TypeError,
     "'Twist' object is not an instance of 'Pose'", "desired"),
    ("options not IkOptions", lambda r: r.inverse_kinematics(Q, 8, POSE, options=3), TypeError,
     "'int' object is not an instance of 'IkOptions'", "options"),
    ("negative target", lambda r: r.inverse_kinematics(Q, -1, None), OverflowError, None, "target"),
    # target before desired, both before the lock
    ("bad target and desired", lambda r: closed().inverse_kinematics(Q, LINKS, ZERO_QUATERNION), ValueError,
     f"invalid link id {LINKS}", None),
    ("zero quaternion, closed", lambda r: closed().inverse_kinematics(Q, 8, ZERO_QUATERNION), ValueError,
     "pose contains non-finite values or a zero quaternion", None),
    ("infinite translation", lambda r: r.inverse_kinematics(Q, 8, INFINITE), ValueError,
     "pose contains non-finite values or a zero quaternion", None),
    # the options are the solver's to check: after the lock and after out is prepared
    *[(f"invalid {option}", lambda r, option=option, value=value: r.inverse_kinematics(
        Q, 8, POSE, mv.IkOptions(**{option: value})), ValueError,
       f"invalid inverse-kinematics option {option}: must be finite and greater than zero", None)
      for option, value in [("translation_tolerance", -1.0), ("rotation_tolerance", float("nan")),
                            ("damping", 0.0), ("max_step_norm", float("inf"))]],
    ("zero damping, closed", lambda r: closed().inverse_kinematics(Q, 8, POSE, mv.IkOptions(damping=0.0)),
     RuntimeError, "robot is closed", None),
    ("zero damping, wrong out", lambda r: r.inverse_kinematics(
        Q, 8, POSE, mv.IkOptions(damping=0.0), out=np.zeros(N + 1)), ValueError,
     f"out must contain exactly {N} elements", None),
    ("q of the wrong length", lambda r: r.inverse_kinematics(Q[:-1], 8, POSE), ValueError,
     f"expected {N} elements in initial_q, found {N - 1}", None),
    ("q given as out", lambda r: r.inverse_kinematics(Q, 8, POSE, out=Q), ValueError,
     "The given array is already borrowed", None),
    ("missing arguments", lambda r: r.inverse_kinematics(Q), TypeError,
     "Robot.inverse_kinematics() missing 2 required positional arguments: 'target' and 'desired'", None),
]


@pytest.mark.parametrize("case", FAILURES, ids=[case[0] for case in FAILURES])
def test_failures(case):
    _, call, error, message, note = case
    with pytest.raises(error) as excinfo:
        call(mv.Robot(BRANCH_URDF))
    text, notes = message_and_notes(excinfo)
    if message is not None:
        assert text == message
    assert notes == ([f"while processing '{note}'"] if note else [])


def test_signature_and_floating_robots_have_none():
    assert mv.Robot.inverse_kinematics.__text_signature__ == "($self, q, target, desired, options=None, out=None)"
    assert not hasattr(mv.FloatingRobot, "inverse_kinematics")


def test_calls_keep_no_references_and_leak_nothing():
    rng = np.random.default_rng(9)
    robot = placed_robot(rng)
    target = robot.link_id("tool")
    q = rng.uniform(-1.0, 1.0, size=N)
    q[1] = 0.1  # within the slider's limits
    desired = robot.forward_kinematics(q, target)
    start = q + 0.05
    options, bad_options, one_step = mv.IkOptions(), mv.IkOptions(damping=0.0), mv.IkOptions(max_iterations=1)
    out = np.empty(N)
    watched = (robot, q, desired, start, options, bad_options, one_step, out)
    calls = [
        lambda: robot.inverse_kinematics(start, target, desired, options, out),
        lambda: robot.inverse_kinematics(list(start), target, desired),
        failing(lambda: robot.inverse_kinematics(start, target, desired, bad_options, out), ValueError),
        failing(lambda: robot.inverse_kinematics(start + 1.0, target, desired, one_step), mv.SolverError),
        failing(lambda: robot.inverse_kinematics(start, target, ZERO_QUATERNION, out=out), ValueError),
        failing(lambda: robot.inverse_kinematics(start, target, None), TypeError),
        failing(lambda: robot.inverse_kinematics(start, LINKS, desired), ValueError),
    ]
    for call in calls:
        assert_flat(call, *watched)
