import threading
import time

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
    with_base,
)

N = 7  # DOFs of the fixture
LINKS = 10  # not a link id of the fixture, which has 9 links
WATCHDOG_SECONDS = 120.0  # a threaded test still waiting for its threads after this long has hung


def make_robot(floating, rng):
    """A robot and the base argument its calls take: a floating base state, or None for a fixed base
    placed somewhere off the origin."""
    if floating:
        return mv.FloatingRobot(BRANCH_URDF), random_base(rng)
    robot = mv.Robot(BRANCH_URDF)
    robot.set_base_frame(random_pose(rng))
    return robot, None


def generalized(base, joint_values, base_values):
    return joint_values if base is None else np.concatenate([base_values(base), joint_values])


def with_motion(base, velocity, acceleration):
    """`base` with its velocity and acceleration replaced (None: zero)."""
    return mv.BaseState(frame=base.frame, velocity=velocity, acceleration=acceleration)


def some_loads(robot, rng):
    """Loads on the root, an arm link (twice) and the slider, as a list of Load and as an equal buffer."""
    tool, slider = robot.link_id("tool"), robot.link_id("slider")
    loads = [
        mv.Load(link, torque=tuple(rng.normal(size=3)), force=tuple(5 * rng.normal(size=3)))
        for link in (0, tool, slider, tool)
    ]
    buffer = robot.load_buffer()
    for load in loads:
        buffer.add(load.link_id, torque=load.torque, force=load.force)
    return loads, buffer


FLOATING = pytest.mark.parametrize("floating", [False, True], ids=["fixed", "floating"])


@FLOATING
def test_forward_dynamics_undoes_inverse_dynamics_with_the_same_loads(floating):
    rng = np.random.default_rng(21)
    robot, base = make_robot(floating, rng)
    loads, buffer = some_loads(robot, rng)
    for _ in range(3):
        q, qd, qdd = rng.uniform(-2.0, 2.0, size=N), rng.normal(size=N), rng.normal(size=N)
        accelerations = generalized(base, qdd, base_acceleration)
        unloaded = robot.inverse_dynamics(*with_base(base), q, qd, qdd)
        from_list = robot.inverse_dynamics(*with_base(base), q, qd, qdd, loads=loads)
        from_buffer = robot.inverse_dynamics(*with_base(base), q, qd, qdd, loads=buffer)
        np.testing.assert_allclose(from_buffer, from_list, rtol=1e-14, atol=1e-12)
        assert not np.allclose(from_list, unloaded)
        for forces, given in [(unloaded, None), (from_list, loads), (from_buffer, buffer)]:
            result = robot.forward_dynamics(*with_base(base), q, qd, forces, loads=given)
            np.testing.assert_allclose(result, accelerations, rtol=0, atol=1e-9)


@FLOATING
def test_mass_matrix_times_acceleration_is_inverse_dynamics_minus_gravity_at_rest(floating):
    rng = np.random.default_rng(22)
    robot, base = make_robot(floating, rng)
    loads, buffer = some_loads(robot, rng)
    n = robot.generalized_count
    zero = np.zeros(N)
    for _ in range(3):
        q, qdd = rng.uniform(-2.0, 2.0, size=N), rng.normal(size=N)
        mass = robot.mass_matrix(*with_base(base), q).reshape((n, n)).T  # element i + n j is row i, column j
        np.testing.assert_allclose(mass, mass.T, rtol=0, atol=1e-14)
        at_rest = None if base is None else with_motion(base, None, base.acceleration)
        # The loads cancel out: gravity() takes them as inverse_dynamics() does.
        forces = robot.inverse_dynamics(*with_base(at_rest), q, zero, qdd, loads=buffer)
        holding = robot.gravity(*with_base(base), q, loads=loads)
        np.testing.assert_allclose(mass @ generalized(base, qdd, base_acceleration), forces - holding, atol=1e-10)


@FLOATING
def test_velocity_products_plus_gravity_are_inverse_dynamics_without_acceleration(floating):
    rng = np.random.default_rng(23)
    robot, base = make_robot(floating, rng)
    for _ in range(3):
        q, qd = rng.uniform(-2.0, 2.0, size=N), rng.normal(size=N)
        unaccelerated = None if base is None else with_motion(base, base.velocity, None)
        forces = robot.inverse_dynamics(*with_base(unaccelerated), q, qd, np.zeros(N))
        # The base acceleration given to velocity_product_forces() does not count.
        products = robot.velocity_product_forces(*with_base(base), q, qd)
        np.testing.assert_allclose(products + robot.gravity(*with_base(base), q), forces, rtol=0, atol=1e-10)


@FLOATING
def test_results_have_the_generalized_length_and_fill_a_given_out(floating):
    rng = np.random.default_rng(24)
    robot, base = make_robot(floating, rng)
    n = robot.generalized_count
    q, qd = rng.normal(size=N), rng.normal(size=N)
    forces = rng.normal(size=n)
    empty_buffer = robot.load_buffer()
    calls = [
        (lambda **kw: robot.gravity(*with_base(base), q, **kw), n),
        (lambda **kw: robot.inverse_dynamics(*with_base(base), q, qd, qd, **kw), n),
        (lambda **kw: robot.velocity_product_forces(*with_base(base), q, qd, **kw), n),
        (lambda **kw: robot.forward_dynamics(*with_base(base), q, qd, forces, **kw), n),
        (lambda **kw: robot.mass_matrix(*with_base(base), q, **kw), n * n),
    ]
    for call, length in calls:
        fresh = call()
        assert fresh.shape == (length,) and fresh.dtype == np.float64
        out = np.full(length, np.nan)
        assert call(out=out) is out
        np.testing.assert_array_equal(out, fresh)
    # No loads, an empty list and an empty buffer are the same.
    for loaded in calls[:2] + calls[3:4]:
        for empty in ([], (), empty_buffer):
            np.testing.assert_array_equal(loaded[0](loads=empty), loaded[0]())


def test_mass_matrix_of_a_floating_base_depends_on_its_rotation_only():
    rng = np.random.default_rng(25)
    robot = mv.FloatingRobot(BRANCH_URDF)
    q = rng.normal(size=N)
    base = random_base(rng)
    moved = mv.BaseState(frame=mv.Pose((5.0, -3.0, 2.0), base.frame.rotation_xyzw))
    np.testing.assert_allclose(robot.mass_matrix(base, q), robot.mass_matrix(moved, q), rtol=0, atol=1e-13)


Q = np.linspace(-1.0, 1.0, N)
BASE = mv.BaseState()
ZERO_QUATERNION_BASE = mv.BaseState(frame=mv.Pose(rotation_xyzw=(0.0, 0.0, 0.0, 0.0)))
NAN_ACCELERATION_BASE = mv.BaseState(acceleration=mv.Twist(angular=(float("nan"), 0.0, 0.0)))
NON_SEQUENCE = "'{}' object is not an instance of 'Sequence'"


def closed(cls):
    robot = cls(BRANCH_URDF)
    robot.close()
    return robot


def foreign_buffer(cls):
    """A buffer of another load of the same file: a different model."""
    return cls(BRANCH_URDF).load_buffer()


FAILURES = [
    # forces are compared with the model by the engine, after the lock, never with q
    ("forces longer than q", lambda r, f: r.forward_dynamics(Q, Q, np.zeros(N + 1)), ValueError,
     f"expected {N} elements in forward dynamics generalized forces, found {N + 1}"),
    ("forces on a closed robot", lambda r, f: closed(mv.Robot).forward_dynamics(Q, Q, np.zeros(N + 1)),
     RuntimeError, "robot is closed"),
    ("floating forces without the base", lambda r, f: f.forward_dynamics(BASE, Q, Q, np.zeros(N)), ValueError,
     f"expected {N + 6} elements in forward dynamics generalized forces, found {N}"),
    ("forces not finite", lambda r, f: r.forward_dynamics(Q, Q, np.full(N, np.inf)), ValueError,
     "generalized forces contains a non-finite value"),
    ("mass matrix out of n", lambda r, f: r.mass_matrix(Q, out=np.zeros(N)), ValueError,
     f"out must contain exactly {N * N} elements"),
    ("floating mass matrix out of n", lambda r, f: f.mass_matrix(BASE, Q, out=np.zeros(N + 6)), ValueError,
     f"out must contain exactly {(N + 6) ** 2} elements"),
    ("generalized-force out of n * n", lambda r, f: f.gravity(BASE, Q, out=np.zeros((N + 6) ** 2)), ValueError,
     f"out must contain exactly {N + 6} elements"),
    # lengths: q with qd and qdd before the lock; with the model in the engine
    ("qd shorter, closed", lambda r, f: closed(mv.Robot).inverse_dynamics(Q, Q[:-1], Q), ValueError,
     "q and qd must have the same length"),
    ("qdd shorter", lambda r, f: f.inverse_dynamics(BASE, Q, Q, Q[:-1]), ValueError,
     "q and qdd must have the same length"),
    ("qd shorter before loads, closed", lambda r, f: closed(mv.FloatingRobot).forward_dynamics(
        BASE, Q, Q[:-1], Q, loads="abc"), ValueError, "q and qd must have the same length"),
    ("all arrays short", lambda r, f: r.inverse_dynamics(Q[:-1], Q[:-1], Q[:-1]), ValueError,
     f"expected {N} elements in q, found {N - 1}"),
    ("qd not finite", lambda r, f: f.velocity_product_forces(BASE, Q, np.full(N, np.nan)), ValueError,
     "qd contains a non-finite value"),
    # the whole base is checked before the lengths, also the values a method does not use
    ("zero quaternion before lengths", lambda r, f: f.velocity_product_forces(ZERO_QUATERNION_BASE, Q, Q[:-1]),
     ValueError, "pose contains non-finite values or a zero quaternion"),
    ("unused acceleration, forward dynamics", lambda r, f: f.forward_dynamics(NAN_ACCELERATION_BASE, Q, Q, Q),
     ValueError, "invalid base acceleration: must contain only finite values"),
    ("unused acceleration, mass matrix", lambda r, f: f.mass_matrix(NAN_ACCELERATION_BASE, Q), ValueError,
     "invalid base acceleration: must contain only finite values"),
    # loads are resolved before the lock, without a note
    ("buffer of another model, closed", lambda r, f: closed(mv.Robot).gravity(
        Q, loads=foreign_buffer(mv.Robot)), ValueError, "link identifier does not belong to this robot model"),
    ("floating buffer of another model", lambda r, f: f.forward_dynamics(
        BASE, Q, Q, np.zeros(N + 6), loads=foreign_buffer(mv.FloatingRobot)), ValueError,
     "link identifier does not belong to this robot model"),
    ("fixed buffer on a floating robot", lambda r, f: f.gravity(BASE, Q, loads=r.load_buffer()), ValueError,
     "link identifier does not belong to this robot model"),
    ("loads a string", lambda r, f: r.inverse_dynamics(Q, Q, Q, loads="abc"), TypeError, None),
    ("loads a generator", lambda r, f: r.gravity(Q, loads=(mv.Load(1) for _ in range(2))), TypeError,
     NON_SEQUENCE.format("generator")),
    ("loads a number", lambda r, f: f.gravity(BASE, Q, loads=3), TypeError, NON_SEQUENCE.format("int")),
    ("loads item not a Load", lambda r, f: r.gravity(Q, loads=[mv.Load(LINKS), "x"]), TypeError,
     "'str' object is not an instance of 'Load'"),
    ("load on no link", lambda r, f: r.forward_dynamics(Q, Q, Q, loads=[mv.Load(LINKS)]), ValueError,
     f"invalid link id {LINKS}"),
    ("load not finite", lambda r, f: f.inverse_dynamics(BASE, Q, Q, Q, loads=[mv.Load(2, force=(np.nan, 0, 0))]),
     ValueError, "load contains a non-finite value"),
    ("loads sum overflows", lambda r, f: r.inverse_dynamics(
        Q, Q, Q, loads=[mv.Load(3, torque=(1e308, 0, 0)), mv.Load(3, torque=(1e308, 0, 0))]), mv.SolverError,
     "numerical failure in load aggregation"),
    ("out converted before loads", lambda r, f: r.gravity(Q, loads="abc", out=[0.0] * N), TypeError, "out"),
    ("no loads for velocity products", lambda r, f: r.velocity_product_forces(Q, Q, loads=None), TypeError,
     "Robot.velocity_product_forces() got an unexpected keyword argument 'loads'"),
]


@pytest.mark.parametrize("case", FAILURES, ids=[case[0] for case in FAILURES])
def test_failures(case):
    _, call, error, message = case
    robot, floating = mv.Robot(BRANCH_URDF), mv.FloatingRobot(BRANCH_URDF)
    with pytest.raises(error) as excinfo:
        call(robot, floating)
    text, notes = message_and_notes(excinfo)
    if message == "out":
        assert notes == ["while processing 'out'"]
    else:
        assert notes == []
        if message is not None:
            assert text == message
    assert type(excinfo.value) is error


def test_an_engine_error_leaves_a_given_out_untouched():
    robot = mv.FloatingRobot(BRANCH_URDF)
    out = np.arange(N + 6, dtype=float)
    with pytest.raises(ValueError, match="forward dynamics generalized forces"):
        robot.forward_dynamics(BASE, Q, Q, np.zeros(N), out=out)
    np.testing.assert_array_equal(out, np.arange(N + 6, dtype=float))


COAXIAL_URDF = """<robot name="coaxial">
  <link name="l0"/><link name="l1"/><link name="l2"/>
  <link name="l3"><inertial><origin xyz="0.0286 0.228 -0.026"/><mass value="1.99"/>
    <inertia ixx="0.000265" ixy="0" ixz="0" iyy="0.000416" iyz="0" izz="0.000157"/></inertial></link>
  <joint name="j1" type="revolute"><parent link="l0"/><child link="l1"/><axis xyz="1 0 0"/>
    <limit velocity="3"/></joint>
  <joint name="j2" type="revolute"><parent link="l1"/><child link="l2"/><axis xyz="-1 0 0"/>
    <limit velocity="3"/></joint>
  <joint name="j3" type="prismatic"><parent link="l2"/><child link="l3"/><axis xyz="0 -1 0"/>
    <limit velocity="3"/></joint>
</robot>"""


def test_coaxial_joints_with_nothing_between_them_are_singular_in_every_posture(tmp_path):
    # Turning the two joints opposite ways moves nothing. The first joint's pivot is rounding, above zero in about
    # one posture in seven, so a few hundred postures meet both signs.
    path = tmp_path / "coaxial.urdf"
    path.write_text(COAXIAL_URDF)
    robot = mv.Robot(path)
    rng = np.random.default_rng(5)
    for _ in range(300):
        q, qd, forces = rng.uniform(-3.2, 3.2, 3), rng.normal(size=3), rng.normal(size=3)
        with pytest.raises(mv.SolverError) as excinfo:
            robot.forward_dynamics(q, qd, forces)
        assert str(excinfo.value) == "forward dynamics found singular articulated inertia at joint DOF 0"


@pytest.mark.parametrize(
    "cls, name, signature, missing",
    [
        (mv.Robot, "gravity", "($self, q, loads=None, out=None)", "1 required positional argument: 'q'"),
        (mv.Robot, "inverse_dynamics", "($self, q, qd, qdd, loads=None, out=None)",
         "3 required positional arguments: 'q', 'qd', and 'qdd'"),
        (mv.Robot, "forward_dynamics", "($self, q, qd, forces, loads=None, out=None)",
         "3 required positional arguments: 'q', 'qd', and 'forces'"),
        (mv.Robot, "mass_matrix", "($self, q, out=None)", "1 required positional argument: 'q'"),
        (mv.Robot, "velocity_product_forces", "($self, q, qd, out=None)",
         "2 required positional arguments: 'q' and 'qd'"),
        (mv.FloatingRobot, "gravity", "($self, base, q, loads=None, out=None)",
         "2 required positional arguments: 'base' and 'q'"),
        (mv.FloatingRobot, "inverse_dynamics", "($self, base, q, qd, qdd, loads=None, out=None)",
         "4 required positional arguments: 'base', 'q', 'qd', and 'qdd'"),
        (mv.FloatingRobot, "forward_dynamics", "($self, base, q, qd, forces, loads=None, out=None)",
         "4 required positional arguments: 'base', 'q', 'qd', and 'forces'"),
        (mv.FloatingRobot, "mass_matrix", "($self, base, q, out=None)",
         "2 required positional arguments: 'base' and 'q'"),
        (mv.FloatingRobot, "velocity_product_forces", "($self, base, q, qd, out=None)",
         "3 required positional arguments: 'base', 'q', and 'qd'"),
    ],
)
def test_signatures_and_required_parameters(cls, name, signature, missing):
    assert getattr(cls, name).__text_signature__ == signature
    with pytest.raises(TypeError) as excinfo:
        getattr(cls(BRANCH_URDF), name)()
    assert str(excinfo.value) == f"{cls.__name__}.{name}() missing {missing}"


def test_classes_list_computation_methods_in_a_fixed_order():
    computations = [
        "forward_kinematics_all", "forward_kinematics", "jacobian", "jacobian_derivative",
        "forward_velocity_kinematics", "forward_acceleration_kinematics", "gravity", "inverse_dynamics",
        "forward_dynamics", "mass_matrix", "velocity_product_forces",
    ]
    assert [name for name in vars(mv.Robot) if name in computations + ["inverse_kinematics"]] == computations + [
        "inverse_kinematics"
    ]
    assert [name for name in vars(mv.FloatingRobot) if name in computations] == computations


def long_tree_urdf(path, branches=6, depth=100):
    """A tree of `branches` revolute chains of `depth` links each: heavy enough that one dynamics call
    takes a while."""
    link = '<link name="{}"><inertial><mass value="1"/><origin xyz="0.05 0 0"/>' \
           '<inertia ixx="0.01" iyy="0.01" izz="0.01" ixy="0" ixz="0" iyz="0"/></inertial></link>'
    joint = '<joint name="j_{child}" type="continuous"><parent link="{parent}"/><child link="{child}"/>' \
            '<origin xyz="0.1 0 0"/><axis xyz="0 {y} {z}"/></joint>'
    parts = ['<robot name="long_tree">', link.format("root")]
    for b in range(branches):
        parent = "root"
        for d in range(depth):
            child = f"b{b}_{d}"
            parts += [link.format(child), joint.format(parent=parent, child=child, y=d % 2, z=1 - d % 2)]
            parent = child
    path.write_text("".join(parts) + "</robot>")
    return path


def test_a_buffer_in_use_by_a_computation_refuses_changes_from_another_thread(tmp_path):
    robot = mv.Robot(long_tree_urdf(tmp_path / "long_tree.urdf"))
    n = robot.joint_count
    buffer = robot.load_buffer()
    buffer.set(robot.link_count - 1, force=(0.0, 0.0, -1.0))
    q, qd, qdd = np.full(n, 0.1), np.full(n, 0.2), np.full(n, 0.3)
    done = threading.Event()
    changing = threading.Event()
    worker_errors = []

    def compute():
        try:
            # The computations start once this thread is changing the buffer: a thread that start() woke may
            # get no processor until a busy worker is done (seen on 3.13t beside a build at low priority).
            changing.wait(WATCHDOG_SECONDS)
            for _ in range(500):
                try:
                    robot.forward_dynamics(q, qd, qdd, loads=buffer)
                except RuntimeError as error:
                    # Without a global interpreter lock a computation may meet a set() in progress.
                    if str(error) != "Already mutably borrowed":
                        raise
                if done.is_set():
                    return
        except BaseException as error:  # reported by the test's own thread below
            worker_errors.append(error)
        finally:
            done.set()

    worker = threading.Thread(target=compute, daemon=True)
    refused, stored = 0, 0
    worker.start()
    try:
        changing.set()
        while not done.is_set():
            try:
                buffer.set(1, force=(0.0, 0.0, float(stored)))
                stored += 1
                time.sleep(0)  # let the worker take the interpreter and start its next computation
            except RuntimeError as error:
                assert str(error) == "Already borrowed"
                refused += 1
                if refused >= 5:
                    done.set()
    finally:
        done.set()
        worker.join(WATCHDOG_SECONDS)
    assert not worker.is_alive(), "the computing thread is still running: deadlock?"
    assert worker_errors == []
    # Each of the 500 computations leaves this thread the interpreter while it runs, so a change that is not
    # refused then means the computation does not hold the buffer.
    assert refused > 0, f"none of {stored} changes of the buffer was refused while computations used it"


def test_calls_keep_no_references_and_leak_nothing():
    rng = np.random.default_rng(26)
    robot, floating = mv.Robot(BRANCH_URDF), mv.FloatingRobot(BRANCH_URDF)
    base = random_base(rng)
    q, qd, qdd = rng.normal(size=N), rng.normal(size=N), rng.normal(size=N)
    forces, floating_forces = rng.normal(size=N), rng.normal(size=N + 6)
    out, floating_out, mass_out = np.empty(N), np.empty(N + 6), np.empty(N * N)
    loads, buffer = some_loads(robot, rng)
    floating_loads, floating_buffer = some_loads(floating, rng)
    foreign = foreign_buffer(mv.Robot)
    watched = (robot, floating, base, q, qd, qdd, forces, floating_forces, out, floating_out, mass_out, buffer,
               floating_buffer, foreign, *loads, *floating_loads)
    calls = [
        lambda: robot.gravity(q, loads=buffer, out=out),
        lambda: robot.inverse_dynamics(q, qd, list(qdd), loads=loads),
        lambda: robot.forward_dynamics(q, qd[::-1], forces, loads=tuple(loads), out=out),
        lambda: robot.mass_matrix(q, out=mass_out),
        lambda: robot.velocity_product_forces(q, qd),
        lambda: floating.gravity(base, q, loads=floating_loads),
        lambda: floating.inverse_dynamics(base, q, qd, qdd, loads=floating_buffer, out=floating_out),
        lambda: floating.forward_dynamics(base, q, qd, floating_forces, loads=floating_buffer),
        lambda: floating.mass_matrix(base, q),
        lambda: floating.velocity_product_forces(base, q, qd, out=floating_out),
        failing(lambda: robot.gravity(q, loads=foreign, out=out), ValueError),
        failing(lambda: robot.inverse_dynamics(q, qd, qdd, loads=[*loads, mv.Load(LINKS)]), ValueError),
        failing(lambda: robot.inverse_dynamics(q, qd, qdd, loads=[*loads, "x"]), TypeError),
        failing(lambda: robot.forward_dynamics(q, qd, floating_forces, loads=buffer, out=out), ValueError),
        failing(lambda: robot.mass_matrix(q, out=out), ValueError),
        failing(lambda: floating.gravity(base, q, loads=buffer), ValueError),
        failing(lambda: floating.forward_dynamics(base, q, qd[:-1], floating_forces), ValueError),
        failing(lambda: floating.velocity_product_forces(base, q, qd, out=qd), ValueError),
        failing(lambda: floating.mass_matrix(None, q), TypeError),
    ]
    for call in calls:
        assert_flat(call, *watched)
