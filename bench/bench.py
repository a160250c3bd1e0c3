#!/usr/bin/env python3
"""Times every robot method from Python and sets it beside the engine's own time for the same call.

    .venv/bin/python bench/bench.py [--engine-bench PATH] [--floor PATH] [--threads 1,2,4,8] [--processes N]
                                    [--quick] [--threads-only] [--shared-arrays]

For each bundled robot (the arm as a Robot, the quadruped as a FloatingRobot) and each method it prints the
median time per call from Python, without and with out=, the engine's median for the same computation (from
the morvek_bench program, run with --json), the time of each call's harness (the same timing loop, closure
variables and argument expressions, the arguments built into a tuple instead of passed), the ratios to the
engine and the differences with the harness subtracted: what the binding and the call itself add to the
engine. With --floor, the same difference for a minimal binding of the same engine (bench/floor_module.cpp)
beside ours, for the methods it offers. Then the throughput of 1, 2, 4 and 8 threads, each computing on its
own fork with arrays of its own; with --shared-arrays every thread passes the same input arrays and value
objects instead, as threads given one common array do (each still writes into an out= array of its own).

Every figure is a median over repeated batches of calls cycling through a fixed set of random states, the
same states morvek_bench draws. The single-thread table is taken in N fresh interpreters (3 by default, one
with --quick), one after the other, each pinned to one processor and running morvek_bench once on it just
before its own calls; each figure is the median of the processes' figures. (With one process, the engine's
time is the median of three runs of morvek_bench.)
"""

import argparse
import json
import math
import os
import re
import statistics
import subprocess
import sys
import threading
import time

# numpy's BLAS threads spin after each BLAS call (States uses np.linalg.norm), taking processor time from ours.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402 (after the thread settings)

import morvek

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROBOTS = [
    (os.path.join(ROOT, "examples", "robots", "arm7.urdf"), False),
    (os.path.join(ROOT, "examples", "robots", "quadruped.urdf"), True),
]
DEFAULT_ENGINE_BENCH = os.path.join(ROOT, "build", "bench", "bench", "morvek_bench")
STATES = 32
THREAD_METHODS = ("inverse_dynamics", "mass_matrix", "forward_dynamics", "jacobian")

# Set from the command line.
REPEATS = 9
BATCH_SECONDS = 5e-3
# Each thread of a throughput sample computes for this long; the median of THREAD_SAMPLES samples is
# reported. On a shared machine a thread started or scheduled a few milliseconds late shortens the time the
# threads run together, so a short sample measures the scheduler more than the calls.
THREAD_SECONDS = 0.25
THREAD_SAMPLES = 5


def median_ns_per_call(call):
    """Median time of one call(i), i cycling over the states, in nanoseconds."""
    call(0)
    batch = 1
    while True:
        start = time.perf_counter_ns()
        for i in range(batch):
            call(i)
        if time.perf_counter_ns() - start >= BATCH_SECONDS * 1e9 or batch >= 1 << 20:
            break
        batch *= 2
    samples = []
    for _ in range(REPEATS):
        start = time.perf_counter_ns()
        for i in range(batch):
            call(i)
        samples.append((time.perf_counter_ns() - start) / batch)
    return statistics.median(samples)


class Draws:
    """SplitMix64, as the engine benchmark implements it: both benchmarks then time their calls on the same
    numbers (an inverse kinematics solve takes as many steps as its start and target ask for)."""

    MASK = (1 << 64) - 1

    def __init__(self, seed):
        self.state = seed

    def uniform(self, low, high, count=None):
        """A float in [low, high) from the top 53 bits, or an array of `count` of them; each step rounds once,
        exactly as the engine benchmark's doubles do."""
        if count is not None:
            return np.array([self.uniform(low, high) for _ in range(count)])
        self.state = (self.state + 0x9E3779B97F4A7C15) & self.MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & self.MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & self.MASK
        z ^= z >> 31
        return low + (high - low) * ((z >> 11) * 2.0 ** -53)


class States:
    """Random inputs, drawn once per robot, state by state, in the engine benchmark's order: joint positions in
    [-1, 1] rad (inside the bundled robots' limits), velocities in [-2, 2], accelerations and forces in [-5, 5],
    a base orientation (a point of [-1, 1]^4, normalised), position, velocity and acceleration."""

    def __init__(self, robot, floating, seed=20261216):
        draws = Draws(seed)
        n = robot.joint_count
        size = robot.generalized_count
        self.q, self.qd, self.qdd, self.forces = [], [], [], []
        self.base = []
        self.base_numbers = []
        self.base_array = []  # the floor binding's base: translation, rotation x y z w, twist, acceleration
        for _ in range(STATES):
            self.q.append(draws.uniform(-1.0, 1.0, n))
            self.qd.append(draws.uniform(-2.0, 2.0, n))
            self.qdd.append(draws.uniform(-5.0, 5.0, n))
            self.forces.append(draws.uniform(-5.0, 5.0, size))
            x, y, z, w = (draws.uniform(-1.0, 1.0) for _ in range(4))
            norm = math.sqrt(x * x + y * y + z * z + w * w)
            rotation = np.array([x / norm, y / norm, z / norm, w / norm])
            translation = draws.uniform(-1.0, 1.0, 3)
            velocity = draws.uniform(-1.0, 1.0, 6)
            acceleration = draws.uniform(-2.0, 2.0, 6)
            self.base_numbers.append((translation, rotation, velocity, acceleration))
            self.base_array.append(np.concatenate([translation, rotation, velocity, acceleration]))
            self.base.append(
                morvek.BaseState(
                    frame=morvek.Pose(translation=tuple(translation), rotation_xyzw=tuple(rotation)),
                    velocity=morvek.Twist(angular=tuple(velocity[:3]), linear=tuple(velocity[3:])),
                    acceleration=morvek.Twist(angular=tuple(acceleration[:3]), linear=tuple(acceleration[3:])),
                )
                if floating
                else None
            )

    def copy(self):
        """The same states in new arrays and value objects, for a thread of its own."""
        other = States.__new__(States)
        other.q = [a.copy() for a in self.q]
        other.qd = [a.copy() for a in self.qd]
        other.qdd = [a.copy() for a in self.qdd]
        other.forces = [a.copy() for a in self.forces]
        other.base_numbers = self.base_numbers
        other.base_array = [a.copy() for a in self.base_array]
        other.base = [
            None if state is None else
            morvek.BaseState(frame=morvek.Pose(translation=state.frame.translation,
                                               rotation_xyzw=state.frame.rotation_xyzw),
                             velocity=morvek.Twist(angular=state.velocity.angular, linear=state.velocity.linear),
                             acceleration=morvek.Twist(angular=state.acceleration.angular,
                                                       linear=state.acceleration.linear))
            for state in self.base
        ]
        return other


# Every timed call, written once with the base argument of a FloatingRobot; a Robot's call drops "base[i % k], ".
# The second field names the array the with-out= variant writes into (None: the method has no out=).
CALLS = [
    ("forward_kinematics", "r.forward_kinematics(base[i % k], q[i % k], target)", None),
    ("forward_kinematics_all", "r.forward_kinematics_all(base[i % k], q[i % k])", "out_poses"),
    ("forward_velocity_kinematics", "r.forward_velocity_kinematics(base[i % k], q[i % k], qd[i % k], target)", None),
    ("forward_acceleration_kinematics",
     "r.forward_acceleration_kinematics(base[i % k], q[i % k], qd[i % k], qdd[i % k], target)", None),
    ("jacobian", "r.jacobian(base[i % k], q[i % k], target)", "out_jacobian"),
    ("jacobian_derivative", "r.jacobian_derivative(base[i % k], q[i % k], qd[i % k], target)", "out_jacobian"),
    ("gravity", "r.gravity(base[i % k], q[i % k])", "out_n"),
    ("inverse_dynamics", "r.inverse_dynamics(base[i % k], q[i % k], qd[i % k], qdd[i % k])", "out_n"),
    ("inverse_dynamics+load", "r.inverse_dynamics(base[i % k], q[i % k], qd[i % k], qdd[i % k], loads)", "out_n"),
    ("velocity_product_forces", "r.velocity_product_forces(base[i % k], q[i % k], qd[i % k])", "out_n"),
    ("mass_matrix", "r.mass_matrix(base[i % k], q[i % k])", "out_mass"),
    ("forward_dynamics", "r.forward_dynamics(base[i % k], q[i % k], qd[i % k], forces[i % k])", "out_n"),
]
# A Robot only: from 0.1 rad away on every joint towards the pose of each drawn posture. A solve that ends
# without a solution still counts (the engine's time includes it too).
IK_CALL = ("inverse_kinematics", "r.inverse_kinematics(start[i % k], target, desired[i % k])", "out_ik")
# The methods the floor binding (_morvek_floor) offers, by robot kind (floating or not).
FLOOR_METHODS = {False: ("inverse_dynamics", "jacobian", "mass_matrix", "inverse_kinematics"),
                 True: ("inverse_dynamics", "forward_dynamics", "mass_matrix")}

PLAIN = "    def {name}(i):\n        return {expr}\n"
GUARDED = ("    def {name}(i):\n        try:\n            return {expr}\n"
           "        except SolverError:\n            return None\n")


def with_out(source, out):
    """`source` with out=`out` added as its last argument."""
    return f"{source[:-1]}, out={out})"


def harness_source(source):
    """The harness of a direct call `source`: its argument expressions evaluated into a tuple instead of being
    passed ("r.gravity(q[i % k], out=out_n)" becomes "(q[i % k], out_n,)")."""
    match = re.fullmatch(r"\w+\.\w+\((.*)\)", source)
    assert match, source
    arguments = re.sub(r"\b\w+=", "", match.group(1))  # keyword names dropped
    return f"({arguments},)"


class Timed:
    """A timed call and its harness, both taking the state index.

    The harness does everything the call's function does except the call itself: the same closure variables,
    the same indexing, the same try where there is one, with the arguments built into a tuple. Its time is what
    the timing loop and the argument expressions cost, subtracted from the call's time."""

    def __init__(self, source, namespace, template=PLAIN):
        names = ", ".join(namespace)
        text = (f"def make({names}):\n" + template.format(name="timed", expr=source)
                + template.format(name="harness", expr=harness_source(source)) + "    return timed, harness\n")
        scope = {}
        exec(compile(text, f"<{source}>", "exec"), scope)
        self.source = source
        self.call, self.harness = scope["make"](**namespace)


def method_calls(robot, floating, states, target, floor=None):
    """{method: (Timed without out, Timed with out or None, Timed of the floor's out= call or None)}."""
    n = robot.joint_count
    size = robot.generalized_count
    loads = robot.load_buffer()
    loads.set(target, torque=(0.0, 0.05, 0.0), force=(0.0, 0.0, 14.7))
    namespace = dict(r=robot, floor=floor, q=states.q, qd=states.qd, qdd=states.qdd, forces=states.forces,
                     base=states.base, base_array=states.base_array, k=STATES, target=target, loads=loads,
                     out_n=np.empty(size), out_jacobian=np.empty(6 * size), out_mass=np.empty(size * size),
                     out_poses=np.empty(7 * robot.link_count), out_ik=np.empty(n), SolverError=morvek.SolverError)
    entries = [(method, source if floating else source.replace("base[i % k], ", ""), out, PLAIN)
               for method, source, out in CALLS]
    if not floating:
        namespace["desired"] = [robot.forward_kinematics(states.q[j], target) for j in range(STATES)]
        namespace["start"] = [states.q[j] + 0.1 for j in range(STATES)]
        namespace["desired_array"] = [np.array([*pose.translation, *pose.rotation_xyzw]) for pose in namespace["desired"]]
        entries.append((*IK_CALL, GUARDED))
    calls = {}
    for method, source, out, template in entries:
        out_source = out and with_out(source, out)
        floor_source = None
        if floor is not None and method in FLOOR_METHODS[floating]:
            floor_source = (out_source.replace("r.", "floor.", 1).replace("base[", "base_array[")
                            .replace("desired[", "desired_array["))
        calls[method] = tuple(text and Timed(text, namespace, template)
                              for text in (source, out_source, floor_source))
    return calls


def check_floor(calls):
    """Prints a note for each floor call whose result differs from ours: then it does not time the same work."""
    for method, (_, ours, floor) in calls.items():
        if floor is not None:
            expected = np.array(ours.call(0))
            got = np.array(floor.call(0))
            if not np.allclose(expected, got, rtol=1e-12, atol=1e-9):
                print(f"  (the floor's {method} differs from ours: {np.max(np.abs(expected - got))})",
                      file=sys.stderr)


def engine_medians(program, runs=3):
    """{(robot name, method): median ns} from the engine benchmark, the median over `runs` runs of it, or {}
    when it cannot run."""
    if not program or not os.path.exists(program):
        print(f"(engine benchmark not found at {program}; build it with scripts/bench)", file=sys.stderr)
        return {}
    args = [program, "--json"]
    for path, floating in ROBOTS:
        args += ["--floating" if floating else "--fixed", path]
    samples = {}
    for _ in range(runs):
        result = subprocess.run(args, check=True, capture_output=True, text=True)
        for line in result.stdout.splitlines():
            record = json.loads(line)
            if "median_ns" in record:
                samples.setdefault((record["robot"], record["method"]), []).append(record["median_ns"])
    return {key: statistics.median(values) for key, values in samples.items()}


def pin_to_one_processor():
    """Runs this thread, and the engine benchmark it starts, on one processor: the engine's time and the
    Python times are then measured on the same core. Returns the processors to go back to (None when the
    system cannot pin)."""
    if not hasattr(os, "sched_setaffinity"):
        return None
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {max(allowed)})
    return allowed


def fmt(value, digits=0):
    if value is None:
        return "-"
    return f"{value:.{digits}f}"


def minus(a, *others):
    """a minus each of the others, or None when any is missing."""
    if a is None or None in others:
        return None
    return a - sum(others)


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


def time_or_none(call, tolerated=(AttributeError,)):
    """The median of `call`, or None when there is no call or it fails with one of the tolerated errors
    (a method this build lacks; for the comparison, any failure of the other library)."""
    if call is None:
        return None
    try:
        return median_ns_per_call(call)
    except tolerated as error:
        print(f"  (skipped: {error})", file=sys.stderr)
        return None


def thread_throughput(robot, floating, states, target, method, threads, chunk, shared_arrays=False):
    """Calls per second of `threads` threads, each calling `method` on its own fork for THREAD_SECONDS, and
    the processor time the threads spent per call (on a machine busy with other work, the wall-clock rate also
    measures the others; time spent waiting on a shared lock or cache line shows in the processor time per
    call). Each thread checks the clock after every `chunk` calls. With `shared_arrays` every thread passes the
    input arrays and value objects of `states` itself; otherwise each thread passes copies that it makes
    itself."""
    forks = [robot.fork() for _ in range(threads)]
    barrier = threading.Barrier(threads)
    results = []  # (calls, processor seconds, start, end) of each thread

    def work(fork):
        # Each thread makes its input arrays and value objects here, inside the thread, as a program whose
        # threads share nothing would: on a free-threaded interpreter only the thread that made an object
        # updates its reference count without an atomic operation. With shared_arrays every thread passes the
        # one set the main thread made. method_calls gives each thread out= arrays of its own either way.
        call = method_calls(fork, floating, states if shared_arrays else states.copy(), target)[method][1].call
        barrier.wait()
        start, cpu_start = time.perf_counter(), time.thread_time()
        deadline = start + THREAD_SECONDS
        calls = 0
        while True:
            for i in range(calls, calls + chunk):
                call(i)
            calls += chunk
            now = time.perf_counter()
            if now >= deadline:
                break
        results.append((calls, time.thread_time() - cpu_start, start, now))

    samples = []
    cpu_per_call = []
    for _ in range(THREAD_SAMPLES):
        results.clear()
        workers = [threading.Thread(target=work, args=(fork,)) for fork in forks]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        # Timed by the workers themselves, from the first one's start to the last one's end: the main thread,
        # with every processor taken by workers, may run again only long after they started.
        calls = sum(result[0] for result in results)
        elapsed = max(result[3] for result in results) - min(result[2] for result in results)
        samples.append(calls / elapsed)
        cpu_per_call.append(sum(result[1] for result in results) / calls * 1e9)
    for fork in forks:
        fork.close()
    return statistics.median(samples), statistics.median(cpu_per_call)


COLUMNS = ("python", "out", "floor", "h_py", "h_out", "h_floor", "engine")


def time_table(engine_program, floor_module, engine_runs):
    """This process's single-thread figures: [(robot name, method, {column: ns or None})], the columns of
    COLUMNS and the differences py_eng, out_eng and floor_eng. Pinned to one processor, with the engine's
    times taken just before, on the same processor."""
    allowed = pin_to_one_processor()
    engine = engine_medians(engine_program, engine_runs)
    rows = []
    for path, floating in ROBOTS:
        robot = (morvek.FloatingRobot if floating else morvek.Robot)(path)
        floor = floor_module and (floor_module.FloatingRobot if floating else floor_module.FixedRobot)(path)
        target = robot.link_count - 1
        calls = method_calls(robot, floating, States(robot, floating), target, floor)
        check_floor(calls)
        for method, timed in calls.items():
            cells = dict(zip(COLUMNS[:3], (time_or_none(t and t.call) for t in timed)))
            cells.update(zip(COLUMNS[3:6], (time_or_none(t and t.harness) for t in timed)))
            cells["engine"] = engine.get((robot.name, method))
            for name, column, harness in (("py_eng", "python", "h_py"), ("out_eng", "out", "h_out"),
                                          ("floor_eng", "floor", "h_floor")):
                cells[name] = minus(cells[column], cells["engine"], cells[harness])
            rows.append((robot.name, method, cells))
        robot.close()
    if allowed is not None:
        os.sched_setaffinity(0, allowed)
    return rows


def table_over_processes(args, processes):
    """The single-thread table from `processes` fresh interpreters run one after the other, each figure the
    median of theirs. Where a process's code and data land moves a long call by up to a few percent from one
    process to the next, in the engine benchmark as in this one; each process runs the engine benchmark once,
    just before its own calls, and a difference is the median of the processes' differences."""
    command = [sys.executable, os.path.abspath(__file__), "--engine-bench", args.engine_bench, "--table-json"]
    if args.floor:
        command += ["--floor", args.floor]
    runs = [json.loads(subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout)
            for _ in range(processes)]
    rows = []
    for row in zip(*runs):  # the same row of every process
        name, method, first = row[0]
        cells = {}
        for column in first:
            values = [cells_of[column] for _, _, cells_of in row if cells_of[column] is not None]
            cells[column] = statistics.median(values) if values else None
        rows.append((name, method, cells))
    return rows


def main():
    global REPEATS, BATCH_SECONDS, THREAD_SECONDS, THREAD_SAMPLES
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--engine-bench", default=DEFAULT_ENGINE_BENCH, help="path of the morvek_bench program")
    parser.add_argument("--threads", default="1,2,4,8", help="thread counts for the throughput table")
    parser.add_argument("--processes", type=int, default=3,
                        help="fresh interpreters the single-thread table is the median of (1 with --quick)")
    parser.add_argument("--quick", action="store_true", help="fewer and shorter batches, one process")
    parser.add_argument("--threads-only", action="store_true", help="only the throughput tables")
    parser.add_argument("--shared-arrays", action="store_true",
                        help="every thread of the throughput tables passes the same input arrays and value objects")
    parser.add_argument("--floor", metavar="PATH", help="folder of the _morvek_floor module (see scripts/bench)")
    parser.add_argument("--table-json", action="store_true", help=argparse.SUPPRESS)  # one process of the table
    args = parser.parse_args()
    if args.quick:
        REPEATS, BATCH_SECONDS, THREAD_SECONDS, THREAD_SAMPLES = 5, 1e-3, 0.05, 3
    processes = 1 if args.quick else max(1, args.processes)
    thread_counts = [int(t) for t in args.threads.split(",") if t]

    floor_module = None
    if args.floor:
        sys.path.insert(0, args.floor)
        import _morvek_floor as floor_module
    if args.table_json:
        json.dump(time_table(args.engine_bench, floor_module, engine_runs=1), sys.stdout)
        return 0

    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    if not args.threads_only:
        print(f"Python {sys.version.split()[0]}, interpreter lock {'enabled' if gil else 'disabled'}; "
              f"medians of {REPEATS} batches" + (f", then of {processes} processes" if processes > 1 else "")
              + ", times in ns per call")
        print("h-py, h-out: the harness of the call without and with out= (the same timing loop, closure variables\n"
              "and argument expressions, the arguments built into a tuple, no call). The harness is subtracted in\n"
              "py-eng = python - engine - h-py and out-eng = out= - engine - h-out; floor: out-eng of the same call\n"
              "through a minimal binding of the engine (_morvek_floor" + (")" if floor_module else "; not built: -)"))
        header = (f"{'robot':<10} {'method':<32} {'python':>7} {'out=':>7} {'engine':>7} {'h-py':>5} {'h-out':>5} "
                  f"{'py/eng':>6} {'out/eng':>7} {'py-eng':>7} {'out-eng':>7} {'floor':>6}")
        print(header, flush=True)
        rows = (table_over_processes(args, processes) if processes > 1
                else time_table(args.engine_bench, floor_module, engine_runs=3))
        for name, method, c in rows:
            print(f"{name:<10} {method:<32} {fmt(c['python']):>7} {fmt(c['out']):>7} {fmt(c['engine']):>7} "
                  f"{fmt(c['h_py']):>5} {fmt(c['h_out']):>5} {fmt(ratio(c['python'], c['engine']), 2):>6} "
                  f"{fmt(ratio(c['out'], c['engine']), 2):>7} {fmt(c['py_eng']):>7} {fmt(c['out_eng']):>7} "
                  f"{fmt(c['floor_eng']):>6}")

    throughput_rows = []
    for path, floating in ROBOTS:
        robot = (morvek.FloatingRobot if floating else morvek.Robot)(path)
        target = robot.link_count - 1
        states = States(robot, floating)
        calls = method_calls(robot, floating, states, target)
        for method in THREAD_METHODS:
            single = median_ns_per_call(calls[method][1].call)
            chunk = max(1, int(1e6 / single))  # about a millisecond of calls on one thread
            rates = [thread_throughput(robot, floating, states, target, method, t, chunk, args.shared_arrays)
                     for t in thread_counts]
            throughput_rows.append((robot.name, method, rates))
        robot.close()

    print()
    arrays = "the same input arrays as every other thread" if args.shared_arrays else "input arrays of its own"
    print(f"Throughput, each thread on its own fork with {arrays} (calls per second; in brackets the ratio to one "
          "thread)")
    labels = [f"{t} thread" + ("s" if t > 1 else "") for t in thread_counts]
    print(f"{'robot':<10} {'method':<20} " + " ".join(f"{label:>20}" for label in labels))
    for name, method, results in throughput_rows:
        rates = [rate for rate, _ in results]
        cells = " ".join(f"{rate:>11.0f} ({rate / rates[0]:>5.2f})" for rate in rates)
        print(f"{name:<10} {method:<20} {cells}")
    print()
    print("Processor time per call, summed over the threads (ns; in brackets the ratio to one thread)")
    print(f"{'robot':<10} {'method':<20} " + " ".join(f"{label:>20}" for label in labels))
    for name, method, results in throughput_rows:
        times = [cpu for _, cpu in results]
        cells = " ".join(f"{cpu:>11.0f} ({cpu / times[0]:>5.2f})" for cpu in times)
        print(f"{name:<10} {method:<20} {cells}")
    print(f"(load average while measuring: {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
