"""Fixtures and checks shared by the Jacobian, dynamics and inverse-kinematics tests."""

import gc
import sys
from pathlib import Path

import numpy as np

import morvek as mv

DATA = Path(__file__).parent / "data"
BRANCH_URDF = DATA / "methods_branch.urdf"


def random_pose(rng, unit=False):
    quat = rng.normal(size=4)
    if unit:
        quat /= np.linalg.norm(quat)
    return mv.Pose(tuple(rng.uniform(-1.0, 1.0, size=3)), tuple(quat))


def random_twist(rng):
    return mv.Twist(tuple(rng.normal(size=3)), tuple(rng.normal(size=3)))


def random_base(rng, velocity=True, acceleration=True):
    """A floating base state with a non-unit quaternion, which the robot normalises."""
    return mv.BaseState(
        frame=random_pose(rng),
        velocity=random_twist(rng) if velocity else None,
        acceleration=random_twist(rng) if acceleration else None,
    )


def twist_vector(twist):
    return np.array(twist.angular + twist.linear)


def base_velocity(base):
    return twist_vector(base.velocity)


def base_acceleration(base):
    return twist_vector(base.acceleration)


def with_base(base):
    """Arguments for a robot call: () on a fixed base, (base,) on a floating one."""
    return () if base is None else (base,)


def message_and_notes(excinfo):
    return str(excinfo.value), list(getattr(excinfo.value, "__notes__", []))


# With PYTHONMALLOC=malloc (the sanitizer run) the interpreter counts no blocks at all, so the block check below
# could not fail there and is left out; the reference counts are still checked, and LeakSanitizer watches.
BLOCKS_COUNTED = sys.getallocatedblocks() > 0


def assert_flat(call, *watched, repetitions=200):
    """Runs `call` many times and checks that it keeps no references to `watched` and leaks no blocks."""
    for _ in range(30):
        call()
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in watched]
    growth = []
    # A leak of one block per call grows every batch by `repetitions`; the interpreter's own caches (of
    # exceptions, notes, tracebacks) may grow for a few thousand calls and then stop, so one quiet batch passes.
    for _ in range(10):
        blocks = sys.getallocatedblocks()
        for _ in range(repetitions):
            call()
        gc.collect()
        growth.append(sys.getallocatedblocks() - blocks)
        if growth[-1] < repetitions // 10:
            break
    assert [sys.getrefcount(obj) for obj in watched] == counts
    if BLOCKS_COUNTED:
        assert growth[-1] < repetitions // 10, growth


def failing(call, error):
    """Wraps `call` so that it must raise `error`, for use with assert_flat."""

    def run():
        try:
            call()
        except error:
            return
        raise AssertionError(f"{call} did not raise {error.__name__}")

    return run
