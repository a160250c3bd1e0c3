"""LoadBuffer objects and the resolution of a computation's `loads` argument."""

import math
import pathlib

import numpy as np
import pytest

from morvek import BaseState, FloatingRobot, Load, LoadBuffer, Robot, SolverError

DATA = pathlib.Path(__file__).parent / "data"
ARM = DATA / "arm.urdf"
Q = np.array([0.4, 0.1, -0.6])
SLIDER = 3  # link 3 ("slider") sits below two movable joints, so a load on it moves two generalized forces


@pytest.fixture
def robot():
    return Robot(ARM)


def torques_of(robot, loads):
    return robot.gravity(Q, loads=loads) - robot.gravity(Q)


def test_buffer_is_created_by_a_robot_only():
    with pytest.raises(TypeError):
        LoadBuffer()
    assert type(Robot(ARM).load_buffer()) is LoadBuffer
    assert type(FloatingRobot(ARM).load_buffer()) is LoadBuffer


def test_set_add_remove_clear(robot):
    buffer = robot.load_buffer()
    assert len(buffer) == 0 and not buffer
    buffer.set(SLIDER, force=(0.0, 0.0, -10.0))
    assert len(buffer) == 1 and buffer
    single = torques_of(robot, buffer)
    assert np.abs(single).max() > 0.1

    buffer.set(SLIDER, force=(0.0, 0.0, -10.0))  # replaces, not adds
    assert len(buffer) == 1
    np.testing.assert_array_equal(torques_of(robot, buffer), single)
    buffer.add(SLIDER, force=(0.0, 0.0, -10.0))
    np.testing.assert_allclose(torques_of(robot, buffer), 2 * single, rtol=1e-12, atol=1e-12)
    assert torques_of(robot, [Load(SLIDER, force=(0.0, 0.0, -20.0))]) == pytest.approx(torques_of(robot, buffer))

    buffer.clear()
    assert len(buffer) == 0
    np.testing.assert_array_equal(torques_of(robot, buffer), np.zeros(3))


def test_remove_keeps_the_other_loads(robot):
    loads = {1: Load(1, torque=(0.0, 1.0, 0.0)), 2: Load(2, torque=(0.0, 0.0, 2.0)), 3: Load(3, force=(1.0, 0.0, -3.0))}
    buffer = robot.load_buffer()
    for link in (1, 2, 3):
        buffer.set(link, loads[link].torque, loads[link].force)
    buffer.remove(1)  # the last entry moves into the freed place
    assert len(buffer) == 2
    np.testing.assert_allclose(torques_of(robot, buffer), torques_of(robot, [loads[3], loads[2]]), atol=1e-12)
    buffer.remove(1)  # no load there: nothing happens
    buffer.remove(4)
    assert len(buffer) == 2
    buffer.set(3, force=(0.0, 0.0, 1.0))  # the moved entry is still found through its slot
    buffer.remove(2)
    assert len(buffer) == 1
    np.testing.assert_allclose(torques_of(robot, buffer), torques_of(robot, [Load(3, force=(0.0, 0.0, 1.0))]), atol=1e-12)


@pytest.mark.parametrize(
    "call, error, message, notes",
    [
        (lambda b: b.set(5), ValueError, "invalid link id 5", None),
        (lambda b: b.remove(5), ValueError, "invalid link id 5", None),
        (lambda b: b.set(-1), OverflowError, None, ["while processing 'link_id'"]),
        (lambda b: b.set(1, torque=None), TypeError, "'None' is not an instance of 'Sequence'", ["while processing 'torque'"]),
        (lambda b: b.add(1, force=(1.0, 2.0)), ValueError, "expected a sequence of length 3 (got 2)", ["while processing 'force'"]),
        (lambda b: b.set(1, force=(0.0, math.nan, 0.0)), ValueError, "load contains a non-finite value", None),
        (lambda b: b.add(2, torque=(math.inf, 0.0, 0.0)), ValueError, "load contains a non-finite value", None),
        (lambda b: b.add(2, torque=(1e308, 0.0, 0.0)), SolverError, "numerical failure in load aggregation", None),
    ],
)
def test_refusals_leave_the_buffer_unchanged(robot, call, error, message, notes):
    buffer = robot.load_buffer()
    buffer.set(2, torque=(1e308, 0.0, 0.0))
    before = torques_of(robot, buffer)
    with pytest.raises(error) as info:
        call(buffer)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == notes
    assert len(buffer) == 1
    np.testing.assert_array_equal(torques_of(robot, buffer), before)


def test_conversion_runs_under_the_exclusive_borrow(robot):
    buffer = robot.load_buffer()
    seen = []

    class Sneaky:
        def __index__(self):
            for action in (lambda: len(buffer), lambda: buffer.clear(), lambda: robot.gravity(Q, loads=buffer)):
                try:
                    action()
                except RuntimeError as error:
                    seen.append(str(error))
            return 1

    buffer.set(Sneaky())
    assert seen == ["Already mutably borrowed", "Already borrowed", "Already mutably borrowed"]
    assert len(buffer) == 1


def test_buffers_are_scoped_to_the_model():
    robot = Robot(ARM)
    buffer = robot.load_buffer()
    buffer.set(SLIDER, force=(0.0, 0.0, -10.0))
    expected = torques_of(robot, buffer)
    fork = robot.fork()
    floating_sibling = FloatingRobot(ARM)
    robot.close()
    np.testing.assert_array_equal(torques_of(fork, buffer), expected)
    np.testing.assert_array_equal(torques_of(fork.fork(), buffer), expected)
    for stranger in (Robot(ARM), floating_sibling):
        with pytest.raises(ValueError, match="^link identifier does not belong to this robot model$"):
            if isinstance(stranger, FloatingRobot):
                stranger.gravity(BaseState(), Q, loads=buffer)
            else:
                stranger.gravity(Q, loads=buffer)


@pytest.mark.parametrize(
    "loads, error, message",
    [
        ("abc", TypeError, None),
        ((load for load in [Load(1)]), TypeError, "'generator' object is not an instance of 'Sequence'"),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
        # every item is type-checked before any link id is looked at
        ([Load(9), "not a load"], TypeError, "'str' object is not an instance of 'Load'"),
        ([Load(1), None], TypeError, "'None' is not an instance of 'Load'"),
        # then resolution stops at the first failure
        ([Load(9), Load(1, force=(math.nan, 0.0, 0.0))], ValueError, "invalid link id 9"),
        ([Load(1, force=(math.nan, 0.0, 0.0)), Load(9)], ValueError, "load contains a non-finite value"),
    ],
)
def test_loads_resolution(robot, loads, error, message):
    with pytest.raises(error) as info:
        robot.gravity(Q, loads=loads)
    if message is not None:
        assert str(info.value) == message
    assert not hasattr(info.value, "__notes__")


def test_load_sequences(robot):
    a = Load(SLIDER, torque=(0.1, 0.2, 0.3), force=(1.0, -2.0, 0.5))
    b = Load(2, torque=(0.0, 0.0, 1.5))
    assert np.array_equal(robot.gravity(Q, loads=[]), robot.gravity(Q, loads=None))
    np.testing.assert_allclose(torques_of(robot, (a, b)), torques_of(robot, [a]) + torques_of(robot, [b]), atol=1e-12)
    # two loads on one link add up
    np.testing.assert_allclose(torques_of(robot, [a, a]), 2 * torques_of(robot, [a]), atol=1e-12)
