"""Many threads on one robot, its forks, one load buffer and shared arrays at once.

Every call is checked against an outcome computed on a separate robot beforehand, single-threaded: a call
either gives that result or fails with that error, or fails with one of the refusals that contention may
cause (the robot closed meanwhile, the array or the buffer in use by another call). Nothing here depends on
how the threads interleave: the shared state (base frame, buffer contents) is only ever rewritten with the
values it already holds, so that every successful call has one right answer.
"""

import random
import threading
import time

import numpy as np
import pytest

import morvek as mv
from methods_support import BRANCH_URDF

N = 7  # DOFs of the fixture
LINKS = 9  # links of the fixture
THREADS = 8
ROUNDS = 120
WATCHDOG_SECONDS = 120.0

CLOSED = (RuntimeError, "robot is closed")
OUT_IN_USE = (ValueError, "The given array is already borrowed")
BUFFER_IN_USE = (RuntimeError, "Already borrowed")
BUFFER_CHANGING = (RuntimeError, "Already mutably borrowed")

BASE_FRAME = mv.Pose((0.1, -0.2, 0.3), (0.0, 0.0, 0.38268343236508984, 0.9238795325112867))
BASE = mv.BaseState(
    mv.Pose((0.3, 0.1, 0.9), (0.1, -0.2, 0.3, 0.9)),
    mv.Twist((0.1, 0.2, -0.3), (0.4, -0.1, 0.2)),
    mv.Twist((-0.2, 0.1, 0.05), (0.3, 0.2, -0.1)),
)
LOADS = [
    (0, (0.1, 0.2, 0.3), (1.0, -2.0, 3.0)),
    (4, (0.0, -0.5, 0.1), (0.0, 0.0, -9.0)),
    (8, (0.2, 0.0, 0.0), (5.0, 1.0, 0.0)),
]
TOLERANCE = {"rtol": 1e-12, "atol": 1e-12}


def fill(buffer):
    for link, torque, force in LOADS:
        buffer.set(link, torque=torque, force=force)
    return buffer


def load_list():
    return [mv.Load(link, torque, force) for link, torque, force in LOADS]


def outcome(call):
    """("ok", value) or (exception type, message) of one call."""
    try:
        return ("ok", call())
    except Exception as error:  # noqa: BLE001 - the error is the outcome
        return (type(error), str(error))


def same_value(got, want):
    if isinstance(want, np.ndarray):
        return isinstance(got, np.ndarray) and got.shape == want.shape and np.allclose(got, want, **TOLERANCE)
    if isinstance(want, mv.Pose):
        return np.allclose(got.translation + got.rotation_xyzw, want.translation + want.rotation_xyzw, **TOLERANCE)
    if isinstance(want, mv.Twist):
        return np.allclose(got.angular + got.linear, want.angular + want.linear, **TOLERANCE)
    return got == want


def cases(q, qd, qdd, forces, floating_forces, desired):
    """(name, floating, call) with call(robot, buffer, out_for): one robot method with fixed arguments.

    out_for(length) gives the `out` array to use, or None for a new one.
    """
    tool = mv.Pose((0.05, 0.0, 0.02))
    bad_pose = mv.Pose((0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 0.0))
    g = N + 6
    fixed = [
        ("fk_all", lambda r, b, o: r.forward_kinematics_all(q, out=o(7 * LINKS))),
        ("fk", lambda r, b, o: r.forward_kinematics(q, 7)),
        ("fk_velocity", lambda r, b, o: r.forward_velocity_kinematics(q, qd, 7, tool=tool)),
        ("fk_acceleration", lambda r, b, o: r.forward_acceleration_kinematics(q, qd, qdd, 8)),
        ("jacobian", lambda r, b, o: r.jacobian(q, 7, out=o(6 * N))),
        ("jacobian_derivative", lambda r, b, o: r.jacobian_derivative(q, qd, 5, out=o(6 * N))),
        ("gravity_buffer", lambda r, b, o: r.gravity(q, loads=b, out=o(N))),
        ("inverse_dynamics_list", lambda r, b, o: r.inverse_dynamics(q, qd, qdd, loads=load_list(), out=o(N))),
        ("forward_dynamics_buffer", lambda r, b, o: r.forward_dynamics(q, qd, forces, loads=b, out=o(N))),
        ("mass_matrix", lambda r, b, o: r.mass_matrix(q, out=o(N * N))),
        ("velocity_product", lambda r, b, o: r.velocity_product_forces(q, qd, out=o(N))),
        ("inverse_kinematics", lambda r, b, o: r.inverse_kinematics(q, 7, desired, out=o(N))),
        ("ik_not_converged", lambda r, b, o: r.inverse_kinematics(q, 7, desired, mv.IkOptions(max_iterations=1))),
        ("link_id", lambda r, b, o: r.link_id("tool")),
        ("attributes", lambda r, b, o: (r.name, r.joint_count, r.generalized_count, r.link_count)),
        ("set_same_base_frame", lambda r, b, o: r.set_base_frame(BASE_FRAME)),
        ("bad_base_frame", lambda r, b, o: r.set_base_frame(bad_pose)),
        ("short_q", lambda r, b, o: r.gravity(q[:-1], loads=b)),
        ("bad_link", lambda r, b, o: r.jacobian(q, LINKS)),
        ("bad_load", lambda r, b, o: r.gravity(q, loads=[mv.Load(LINKS)])),
        ("unknown_link", lambda r, b, o: r.link_id("nowhere")),
        ("wrong_out_length", lambda r, b, o: r.mass_matrix(q, out=np.empty(N))),
    ]
    floating = [
        ("fk_all", lambda r, b, o: r.forward_kinematics_all(BASE, q, out=o(7 * LINKS))),
        ("fk_velocity", lambda r, b, o: r.forward_velocity_kinematics(BASE, q, qd, 7)),
        ("fk_acceleration", lambda r, b, o: r.forward_acceleration_kinematics(BASE, q, qd, qdd, 4)),
        ("jacobian", lambda r, b, o: r.jacobian(BASE, q, 7, out=o(6 * g))),
        ("jacobian_derivative", lambda r, b, o: r.jacobian_derivative(BASE, q, qd, 8, out=o(6 * g))),
        ("gravity_buffer", lambda r, b, o: r.gravity(BASE, q, loads=b, out=o(g))),
        ("inverse_dynamics_buffer", lambda r, b, o: r.inverse_dynamics(BASE, q, qd, qdd, loads=b, out=o(g))),
        ("forward_dynamics_list", lambda r, b, o: r.forward_dynamics(BASE, q, qd, floating_forces, loads=load_list())),
        ("mass_matrix", lambda r, b, o: r.mass_matrix(BASE, q, out=o(g * g))),
        ("velocity_product", lambda r, b, o: r.velocity_product_forces(BASE, q, qd, out=o(g))),
        ("short_forces", lambda r, b, o: r.forward_dynamics(BASE, q, qd, forces, loads=b)),
        ("bad_base", lambda r, b, o: r.mass_matrix(mv.BaseState(bad_pose), q)),
    ]
    return [(name, False, call) for name, call in fixed] + [(name, True, call) for name, call in floating]


class Shared:
    """The objects that every thread uses at once."""

    def __init__(self):
        self.robot = mv.Robot(BRANCH_URDF)
        self.robot.set_base_frame(BASE_FRAME)
        self.floating = mv.FloatingRobot(BRANCH_URDF)
        self.forks = {False: [self.robot.fork() for _ in range(2)], True: [self.floating.fork() for _ in range(2)]}
        # one fork of each kind is closed part-way through by thread 0
        self.doomed = {False: self.robot.fork(), True: self.floating.fork()}
        self.buffers = {False: fill(self.robot.load_buffer()), True: fill(self.floating.load_buffer())}
        self.outs = {}  # one array per length, shared by every thread
        self.lock = threading.Lock()

    def shared_out(self, length):
        with self.lock:
            return self.outs.setdefault(length, np.zeros(length))


def run_with_watchdog(threads):
    """Starts the threads and fails if any of them is still running when the watchdog's time is up."""
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + WATCHDOG_SECONDS
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    assert not [thread.name for thread in threads if thread.is_alive()], "threads still running: deadlock?"


def references(table):
    robot = mv.Robot(BRANCH_URDF)
    robot.set_base_frame(BASE_FRAME)
    floating = mv.FloatingRobot(BRANCH_URDF)
    buffers = {False: fill(robot.load_buffer()), True: fill(floating.load_buffer())}
    subjects = {False: robot, True: floating}
    return {
        (name, is_floating): outcome(lambda: call(subjects[is_floating], buffers[is_floating], lambda n: None))
        for name, is_floating, call in table
    }


def test_threads_on_one_robot_its_forks_a_buffer_and_shared_arrays():
    rng = np.random.default_rng(2024)
    q, qd, qdd = rng.uniform(-1.0, 1.0, size=N), rng.normal(size=N), rng.normal(size=N)
    q[1] = 0.1  # the slider within its limits, so that inverse kinematics can converge
    forces, floating_forces = rng.normal(size=N), rng.normal(size=N + 6)
    placed = mv.Robot(BRANCH_URDF)
    placed.set_base_frame(BASE_FRAME)
    desired = placed.forward_kinematics(q + 0.05, 7)
    table = cases(q, qd, qdd, forces, floating_forces, desired)
    expected = references(table)
    assert expected[("inverse_kinematics", False)][0] == "ok"
    assert expected[("ik_not_converged", False)][0] is mv.SolverError
    assert expected[("mass_matrix", False)][0] == "ok"

    shared = Shared()
    problems = []
    start = threading.Barrier(THREADS)

    def check(name, is_floating, got, allowed):
        want = expected[(name, is_floating)]
        if got[0] == "ok" and want[0] == "ok":
            if same_value(got[1], want[1]):
                return
        elif got == want or got in allowed:
            return
        problems.append((name, is_floating, got, want))

    def buffer_call(rng, is_floating):
        """A change that keeps the buffer as it is, a failing change, or its length."""
        buffer = shared.buffers[is_floating]
        link, torque, force = LOADS[rng.randrange(len(LOADS))]
        choice = rng.randrange(5)
        if choice == 0:
            got, want = outcome(lambda: buffer.set(link, torque=torque, force=force)), ("ok", None)
        elif choice == 1:
            got, want = outcome(lambda: buffer.add(link)), ("ok", None)  # adds zeros
        elif choice == 2:
            got, want = outcome(lambda: buffer.remove(2)), ("ok", None)  # a link without a load
        elif choice == 3:
            got = outcome(lambda: buffer.set(link, force=(float("nan"), 0.0, 0.0)))
            want = (ValueError, "load contains a non-finite value")
        else:
            got, want = outcome(lambda: len(buffer)), ("ok", len(LOADS))
            if got != want and got != BUFFER_CHANGING:
                problems.append(("len", is_floating, got, want))
            return
        if got != want and got != BUFFER_IN_USE:
            problems.append(("buffer", is_floating, got, want))

    def array_as_input():
        """The shared N-element out array read as q: refused while another call writes into it."""
        array = shared.shared_out(N)
        try:
            result = shared.robot.mass_matrix(array)
        except BaseException as error:  # noqa: BLE001 - the native-failure exception is no Exception
            if isinstance(error, Exception) or "already borrowed" not in str(error):
                problems.append(("array_as_input", False, (type(error), str(error)), None))
            return
        if result.shape != (N * N,) or not np.all(np.isfinite(result)):
            problems.append(("array_as_input", False, ("ok", result), None))

    def worker(index):
        try:
            work(index)
        except BaseException as error:  # noqa: BLE001 - anything escaping a thread is a failure of the test
            problems.append(("escaped", index, (type(error), str(error)), None))

    def work(index):
        rng = random.Random(index)
        own_outs = {}
        start.wait()
        for round_ in range(ROUNDS):
            if index == 0 and round_ == ROUNDS // 3:
                shared.doomed[False].close()
                shared.doomed[True].close()
            # a fork of this thread's own, used for a few calls and then closed
            own = {False: shared.robot.fork(), True: shared.floating.fork()}
            for _ in range(6):
                name, is_floating, call = table[rng.randrange(len(table))]
                where = rng.randrange(4)
                allowed = []
                if where == 0:
                    robot = shared.robot if not is_floating else shared.floating
                elif where == 1:
                    robot = shared.forks[is_floating][rng.randrange(2)]
                elif where == 2:
                    robot = own[is_floating]
                else:
                    robot = shared.doomed[is_floating]
                    allowed.append(CLOSED)
                out_kind = rng.randrange(3)
                given = []

                def out_for(length):
                    if out_kind == 0:
                        return None
                    if out_kind == 1:
                        array = own_outs.setdefault(length, np.empty(length))
                    else:
                        array = shared.shared_out(length)
                    given.append(array)
                    return array

                if out_kind == 2:
                    allowed.append(OUT_IN_USE)
                allowed.append(BUFFER_CHANGING)
                got = outcome(lambda: call(robot, shared.buffers[is_floating], out_for))
                if got[0] == "ok" and given:
                    if got[1] is not given[0]:
                        problems.append((name, is_floating, ("not the given out", None), None))
                    if out_kind == 2:
                        continue  # another thread may write into the shared array as soon as this call returns
                check(name, is_floating, got, allowed)
            buffer_call(rng, rng.randrange(2) == 1)
            if rng.randrange(4) == 0:
                array_as_input()
            for robot in own.values():
                robot.close()
            got = outcome(lambda: own[False].forward_kinematics(q, 7))
            if got != CLOSED:
                problems.append(("closed fork", False, got, CLOSED))

    run_with_watchdog([threading.Thread(target=worker, args=(index,), daemon=True) for index in range(THREADS)])
    assert problems == []

    # everything is still usable and unchanged afterwards
    for is_floating, robot in ((False, shared.robot), (True, shared.floating)):
        for name, floating_case, call in table:
            if floating_case == is_floating:
                got = outcome(lambda: call(robot, shared.buffers[is_floating], lambda n: None))
                check(name, is_floating, got, [])
    assert len(shared.buffers[False]) == len(LOADS)
    assert problems == []


@pytest.mark.parametrize("victim", ["robot", "fork"])
def test_closing_while_many_threads_compute(victim):
    """Calls racing a close either finish with the right result or say the robot is closed."""
    source = mv.Robot(BRANCH_URDF)
    robot = source if victim == "robot" else source.fork()
    q = np.linspace(-0.5, 0.5, N)
    want = mv.Robot(BRANCH_URDF).mass_matrix(q)
    start = threading.Barrier(THREADS + 1)
    problems = []

    def compute():
        try:
            race()
        except BaseException as error:  # noqa: BLE001 - anything escaping a thread is a failure of the test
            problems.append((type(error), str(error)))

    def race():
        start.wait()
        while True:  # until the close, which comes after a single call of the closing thread
            got = outcome(lambda: robot.mass_matrix(q))
            if got == CLOSED:
                return
            if got[0] != "ok" or not np.array_equal(got[1], want):
                problems.append(got)
                return

    def closer():
        start.wait()
        try:
            robot.forward_kinematics_all(q)
        finally:
            robot.close()

    threads = [threading.Thread(target=compute, daemon=True) for _ in range(THREADS)]
    run_with_watchdog(threads + [threading.Thread(target=closer, daemon=True)])
    assert problems == []
    if victim == "fork":
        assert np.array_equal(source.mass_matrix(q), want)


FIRST_CALLS_AT_ONCE = """
import sys, threading
import numpy as np
import morvek as mv

robots = [mv.Robot(sys.argv[1]), mv.FloatingRobot(sys.argv[1])]
threads = int(sys.argv[2])
start = threading.Barrier(threads)
results = [None] * threads

def first_call(index):
    robot = robots[index % 2].fork()
    start.wait()
    q = [0.1] * robot.joint_count if index % 3 else np.full(robot.joint_count, 0.1)
    if index % 2:
        value = robot.mass_matrix(mv.BaseState(), q)
    else:
        value = robot.mass_matrix(q, out=np.empty(robot.generalized_count ** 2))
    results[index] = value.tolist()

workers = [threading.Thread(target=first_call, args=(index,)) for index in range(threads)]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
for index in range(2, threads):
    assert results[index] == results[index % 2], index
print("same results")
"""


def test_first_calls_of_a_fresh_interpreter_from_many_threads_at_once(tmp_path):
    # The first computations of a process, started together from several threads: whatever the extension
    # sets up for its calls must be ready before any of them (under ThreadSanitizer this is where a lazily
    # filled table would show up).
    import subprocess
    import sys

    script = tmp_path / "first_calls_at_once.py"
    script.write_text(FIRST_CALLS_AT_ONCE)
    result = subprocess.run([sys.executable, str(script), BRANCH_URDF, str(THREADS)], capture_output=True,
                            text=True, timeout=WATCHDOG_SECONDS)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "same results"


EXIT_WHILE_COMPUTING = """
import sys, threading, time
import numpy as np
import morvek as mv

robot = mv.Robot(sys.argv[1])
floating = mv.FloatingRobot(sys.argv[1])
base = mv.BaseState()

def spin(call):
    while True:
        call()

q = np.zeros(robot.joint_count)
loads = [mv.Load(1, force=(0.0, 0.0, -1.0))]
buffer = floating.load_buffer()
buffer.set(1, force=(0.0, 0.0, -1.0))

def with_own_out(compute, size):
    out = np.empty(size)
    return lambda: compute(out)

# Calls holding every kind of reference across the release: new and given outputs, copied and converted
# inputs, a base, a list of loads and a load buffer; two threads per robot, so some wait for its lock. Loads,
# which read and parse their file with the interpreter released, too.
for call in (lambda: mv.Robot(sys.argv[1]), lambda: robot.mass_matrix(q), lambda: robot.forward_kinematics_all(q),
             lambda: robot.gravity(list(q), loads),
             with_own_out(lambda out: robot.inverse_dynamics(q, q[::-1], q, loads, out=out), robot.generalized_count),
             lambda: floating.forward_dynamics(base, q, q, np.zeros(floating.generalized_count)),
             with_own_out(lambda out: floating.gravity(base, q, buffer, out=out), floating.generalized_count)):
    for _ in range(2):
        threading.Thread(target=spin, args=(call,), daemon=True).start()
time.sleep(0.2)
"""


def test_interpreter_exit_while_daemon_threads_compute(tmp_path):
    # The interpreter ends daemon threads at exit when they re-attach after a computation; that must
    # unwind cleanly instead of aborting the process.
    import subprocess
    import sys

    script = tmp_path / "exit_while_computing.py"
    script.write_text(EXIT_WHILE_COMPUTING)
    # The end of a thread at exit is a race; several runs give each way of ending a chance to show.
    for _ in range(10):
        result = subprocess.run([sys.executable, str(script), BRANCH_URDF], capture_output=True, text=True,
                                timeout=60)
        assert result.returncode == 0, result.stderr
