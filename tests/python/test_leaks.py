"""Reference and memory leaks on the paths that the per-method leak checks elsewhere leave out: loading (and
its failures), the robot lifecycle, calls on closed robots, load-buffer changes and their refusals, argument
parsing failures and the less common argument conversions.

Each call runs many times; the reference counts of its arguments and the interpreter's allocated blocks
must stay flat (methods_support.assert_flat). The interpreter's blocks do not include what the extension takes
from the C allocator (models, workspaces, load records), so whole lifecycles are also checked against the C
allocator's own statistics.
"""

import ctypes
import gc
import math
import pathlib

import numpy as np
import pytest

import morvek as mv
from methods_support import DATA, assert_flat, failing

ARM = DATA / "arm.urdf"
MASSLESS_ROOT = DATA / "massless_root.urdf"
N = 3  # DOFs of the arm fixture
LINKS = 5


class FailingIndex:
    def __index__(self):
        raise ArithmeticError("no index")


class BrokenSequence:
    """A sequence whose iteration fails part-way, so that the conversion falls back to NumPy."""

    def __len__(self):
        return 3

    def __getitem__(self, index):
        if index == 1:
            raise KeyError(index)
        return 0.0


class Reentrant:
    """An index whose conversion tries to change the buffer that is being changed."""

    def __init__(self, buffer):
        self.buffer = buffer

    def __index__(self):
        try:
            self.buffer.clear()
        except RuntimeError:
            pass
        return 1


@pytest.fixture(scope="module")
def paths(tmp_path_factory):
    folder = tmp_path_factory.mktemp("leaks")
    broken = folder / "broken.urdf"
    broken.write_text('<robot name="x"><link name="a"/><joint name="j" type="planar"/></robot>', encoding="utf-8")
    malformed = folder / "malformed.urdf"
    malformed.write_text("<robot name='x'><link", encoding="utf-8")
    return {"str": str(ARM), "path": pathlib.Path(ARM), "bytes": str(ARM).encode(), "broken": str(broken),
            "malformed": str(malformed), "absent": str(folder / "absent.urdf"), "massless": str(MASSLESS_ROOT)}


def loading_calls(paths):
    return [
        lambda: mv.Robot(paths["str"]),
        lambda: mv.Robot.from_urdf(paths["path"]),
        lambda: mv.FloatingRobot(paths["path"]),
        lambda: mv.FloatingRobot.from_urdf(paths["str"]),
        failing(lambda: mv.Robot(paths["bytes"]), TypeError),
        failing(lambda: mv.FloatingRobot.from_urdf(7), TypeError),
        failing(lambda: mv.Robot(paths["broken"]), mv.ModelError),
        failing(lambda: mv.Robot(paths["malformed"]), mv.ModelError),
        failing(lambda: mv.FloatingRobot(paths["absent"]), mv.ModelError),
        failing(lambda: mv.FloatingRobot(paths["massless"]), mv.ModelError),
        failing(lambda: mv.Robot(), TypeError),
        failing(lambda: mv.Robot(paths["str"], path=paths["str"]), TypeError),
    ]


def test_loading_leaks_nothing(paths):
    for call in loading_calls(paths):
        assert_flat(call, *paths.values(), repetitions=100)


def lifecycle_calls(robot, floating):
    def with_block(cls):
        with cls(ARM) as opened:
            opened.link_count

    def fork_and_close(source):
        fork = source.fork()
        fork.close()
        fork.close()
        fork.__exit__(None, None, None)

    return [
        lambda: with_block(mv.Robot),
        lambda: with_block(mv.FloatingRobot),
        lambda: fork_and_close(robot),
        lambda: fork_and_close(floating),
        lambda: robot.__enter__(),
        lambda: floating.load_buffer(),
        failing(lambda: robot.__exit__(None, None), TypeError),
        failing(lambda: robot.fork(1), TypeError),
    ]


def closed_calls(closed, closed_floating, q, out, base, pose):
    closed_error = RuntimeError
    return [
        failing(lambda: closed.name, closed_error),
        failing(lambda: closed_floating.generalized_count, closed_error),
        failing(lambda: closed.fork(), closed_error),
        failing(lambda: closed.load_buffer(), closed_error),
        failing(lambda: closed.link_id("base"), closed_error),
        failing(lambda: closed.set_base_frame(pose), closed_error),
        failing(lambda: closed.__enter__(), closed_error),
        failing(lambda: closed.gravity(q, out=out), closed_error),
        failing(lambda: closed.inverse_kinematics(q, 2, pose), closed_error),
        failing(lambda: closed_floating.mass_matrix(base, q), closed_error),
        failing(lambda: closed_floating.jacobian(base, q, 1, out=out), closed_error),
    ]


def test_lifecycle_and_closed_robots_leak_nothing():
    robot, floating = mv.Robot(ARM), mv.FloatingRobot(ARM)
    closed, closed_floating = mv.Robot(ARM), mv.FloatingRobot(ARM)
    closed.close()
    closed_floating.close()
    q, out = np.zeros(N), np.empty(N)
    base, pose = mv.BaseState(), mv.Pose((0.1, 0.0, 0.0))
    watched = (robot, floating, closed, closed_floating, q, out, base, pose)
    for call in lifecycle_calls(robot, floating) + closed_calls(closed, closed_floating, q, out, base, pose):
        assert_flat(call, *watched)


def test_load_buffer_changes_and_refusals_leak_nothing():
    robot = mv.Robot(ARM)
    buffer = robot.load_buffer()
    torque, force, huge = (0.1, 0.2, 0.3), [1.0, 2.0, 3.0], (1e308, 0.0, 0.0)
    buffer.set(4, torque=huge)
    reentrant = Reentrant(robot.load_buffer())

    def fill_and_empty():
        buffer.set(1, torque=torque, force=force)
        buffer.add(1, torque=torque)
        buffer.add(np.int64(2), force=np.array(force))
        buffer.remove(2)
        buffer.remove(3)  # no load there
        len(buffer)
        buffer.remove(1)

    watched = (robot, buffer, torque, force, huge, reentrant)
    calls = [
        fill_and_empty,
        lambda: reentrant.buffer.set(reentrant, force=force),
        lambda: reentrant.buffer.clear(),
        failing(lambda: buffer.set(LINKS, torque=torque), ValueError),
        failing(lambda: buffer.remove(LINKS), ValueError),
        failing(lambda: buffer.set(-1), OverflowError),
        failing(lambda: buffer.set(FailingIndex()), ArithmeticError),
        failing(lambda: buffer.set(1, torque=None), TypeError),
        failing(lambda: buffer.add(1, force=(1.0, 2.0)), ValueError),
        failing(lambda: buffer.set(1, force=(math.nan, 0.0, 0.0)), ValueError),
        failing(lambda: buffer.add(4, torque=huge), mv.SolverError),
        failing(lambda: buffer.set(1, mass=1.0), TypeError),
        failing(lambda: buffer.clear(1), TypeError),
        failing(lambda: mv.LoadBuffer(), TypeError),
    ]
    for call in calls:
        assert_flat(call, *watched)
    assert len(buffer) == 1


def test_argument_parsing_and_conversion_failures_leak_nothing():
    robot, floating = mv.Robot(ARM), mv.FloatingRobot(ARM)
    other_model = mv.Robot(ARM).load_buffer()
    q, out = np.zeros(N), np.empty(N)
    base, pose = mv.BaseState(), mv.Pose((0.1, 0.0, 0.0))
    float32, strided = np.zeros(N, dtype=np.float32), np.zeros(2 * N)[::2]
    broken, read_only = BrokenSequence(), np.zeros(N)
    read_only.setflags(write=False)
    watched = (robot, floating, other_model, q, out, base, pose, float32, strided, broken, read_only)
    calls = [
        # conversions that succeed by a copy
        lambda: robot.gravity(float32, out=out),
        lambda: robot.gravity(strided),
        lambda: robot.gravity((0, 0.0, np.float64(0.0))),
        lambda: robot.link_id(name="side"),
        lambda: robot.set_base_frame(frame=pose),
        # the parser's refusals
        failing(lambda: robot.gravity(q, None, out, 4), TypeError),
        failing(lambda: robot.gravity(q, outs=out), TypeError),
        failing(lambda: robot.gravity(q, q=q), TypeError),
        failing(lambda: robot.inverse_dynamics(q), TypeError),
        failing(lambda: floating.forward_dynamics(base, q, qd=q), TypeError),
        # conversion refusals
        failing(lambda: robot.gravity(1.0), TypeError),
        failing(lambda: robot.gravity(np.zeros((2, N))), TypeError),
        failing(lambda: robot.gravity(broken), ValueError),
        failing(lambda: robot.gravity(q, out=list(q)), TypeError),
        failing(lambda: robot.gravity(q, out=np.zeros(N, dtype=np.float32)), TypeError),
        failing(lambda: robot.gravity(q, out=np.zeros(N)[::-1]), ValueError),
        failing(lambda: robot.gravity(q, out=read_only), ValueError),
        failing(lambda: robot.link_id(b"side"), TypeError),
        failing(lambda: robot.set_base_frame(None), TypeError),
        failing(lambda: robot.set_base_frame(mv.Pose((math.inf, 0.0, 0.0))), ValueError),
        failing(lambda: floating.gravity(mv.Twist(), q), TypeError),
        failing(lambda: floating.gravity(mv.BaseState(velocity=mv.Twist((math.nan, 0.0, 0.0))), q), ValueError),
        failing(lambda: robot.jacobian(q, FailingIndex()), ArithmeticError),
        failing(lambda: robot.inverse_kinematics(q, 2, pose, options=pose), TypeError),
        # loads refusals
        failing(lambda: robot.gravity(q, loads="abc"), TypeError),
        failing(lambda: robot.gravity(q, loads=(load for load in [mv.Load(1)])), TypeError),
        failing(lambda: robot.gravity(q, loads=other_model), ValueError),
        failing(lambda: robot.gravity(q, loads=[mv.Load(1, force=(math.nan, 0.0, 0.0))]), ValueError),
    ]
    for call in calls:
        assert_flat(call, *watched)


class _MallocStatistics(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _c_allocator():
    # The process's own symbols, so that malloc is the one the extension gets (a sanitizer's, when one is
    # preloaded), not necessarily the C library's.
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        return None
    libc.mallinfo2.restype = _MallocStatistics
    libc.malloc.restype, libc.malloc.argtypes = ctypes.c_void_p, [ctypes.c_size_t]
    libc.free.restype, libc.free.argtypes = None, [ctypes.c_void_p]
    return libc


_LIBC = _c_allocator()


def c_heap_in_use():
    """Bytes the C allocator has handed out and not taken back, over all its arenas and mapped blocks."""
    statistics = _LIBC.mallinfo2()
    return statistics.uordblks + statistics.hblkhd


def c_heap_is_measurable():
    """False where malloc is not the C library's (a sanitizer's allocator owns the heap, and
    LeakSanitizer watches it instead)."""
    if _LIBC is None:
        return False
    before = c_heap_in_use()
    blocks = [_LIBC.malloc(4096) for _ in range(64)]
    grown = c_heap_in_use() - before
    for block in blocks:
        _LIBC.free(block)
    return grown >= 64 * 4096


def native_lifecycle(paths):
    """A robot, a fork, a floating robot and load buffers made, used on good and failing paths, and dropped."""
    robot = mv.Robot(paths["str"])
    fork = robot.fork()
    buffer = fork.load_buffer()
    buffer.set(1, torque=(0.1, 0.2, 0.3), force=(1.0, 2.0, 3.0))
    buffer.add(2, force=(0.0, 0.0, -1.0))
    q = np.full(N, 0.1)
    fork.inverse_dynamics(q, q, q, loads=buffer)
    robot.mass_matrix(q)
    for call, error in (
            (lambda: mv.Robot(paths["broken"]), mv.ModelError),
            (lambda: mv.FloatingRobot(paths["malformed"]), mv.ModelError),
            (lambda: mv.FloatingRobot(paths["massless"]), mv.ModelError),
            (lambda: robot.gravity(q, loads=[mv.Load(LINKS)]), ValueError),
            (lambda: robot.gravity(q, loads=mv.Robot(paths["str"]).load_buffer()), ValueError),  # another model's
            (lambda: buffer.set(LINKS, torque=(0.0, 0.0, 0.0)), ValueError),
            (lambda: fork.gravity(q[:-1]), ValueError),
            (lambda: robot.jacobian(q, LINKS), ValueError),
    ):
        with pytest.raises(error):
            call()
    with mv.FloatingRobot(paths["path"]) as floating:
        floating_buffer = floating.load_buffer()
        floating_buffer.set(3, force=(0.0, 1.0, 0.0))
        floating.forward_dynamics(mv.BaseState(), q, q, np.zeros(N + 6), loads=floating_buffer)
    fork.close()
    with pytest.raises(RuntimeError):
        fork.load_buffer()


@pytest.mark.skipif(not c_heap_is_measurable(), reason="the C allocator's statistics do not see this heap "
                                                       "(a sanitizer's allocator; LeakSanitizer watches it)")
def test_native_memory_stays_flat_over_lifecycles(paths):
    # The measure sees what a robot holds natively: robots kept alive grow the C heap.
    before = c_heap_in_use()
    kept = [mv.Robot(paths["str"]) for _ in range(100)]
    assert c_heap_in_use() - before > 100 * 1024
    del kept

    for _ in range(50):
        native_lifecycle(paths)
    gc.collect()
    # A leak of the smallest native record (a load buffer's) loses more than 8 kB per batch; the allocator's own
    # caches and the interpreter's may grow for a while and then stop, so one quiet batch passes.
    batch, growth = 200, []
    for _ in range(8):
        before = c_heap_in_use()
        for _ in range(batch):
            native_lifecycle(paths)
        gc.collect()
        growth.append(c_heap_in_use() - before)
        if growth[-1] < 8 * 1024:
            break
    assert growth[-1] < 8 * 1024, growth
