"""The module's surface: names, classes, exceptions and what the interpreter refuses."""

import importlib.util
import types
import weakref
from pathlib import Path

import pytest

import morvek as mv

NAMES = [
    "Pose", "Twist", "BaseState", "Load", "LoadBuffer", "IkOptions", "Robot", "FloatingRobot",
    "MorvekError", "ModelError", "SolverError", "PanicError",
]
CLASSES = NAMES[:8]
VALUE_CLASSES = ["Pose", "Twist", "BaseState", "Load", "IkOptions"]

CLASS_SIGNATURES = {
    "Pose": "(translation=..., rotation_xyzw=...)",
    "Twist": "(angular=..., linear=...)",
    "BaseState": "(frame=None, velocity=None, acceleration=None)",
    "Load": "(link_id, torque=..., force=...)",
    "LoadBuffer": None,
    "IkOptions": ("(max_iterations=None, translation_tolerance=1.0e-6, rotation_tolerance=1.0e-6, "
                  "damping=1.0e-3, max_step_norm=0.5)"),
    "Robot": "(path)",
    "FloatingRobot": "(path)",
}

VALUE_ATTRIBUTES = {
    "Load": ["link_id", "torque", "force"],
    "BaseState": ["frame", "velocity", "acceleration"],
    "IkOptions": ["max_iterations", "translation_tolerance", "rotation_tolerance", "damping", "max_step_norm"],
    "Pose": ["translation", "rotation_xyzw"],
    "Twist": ["angular", "linear"],
}

ATTRIBUTE = None  # a read-only attribute: no text signature
_SHARED_ENTRIES = [
    ("from_urdf", "($cls, path)"),
    ("fork", "($self)"),
    ("load_buffer", "($self)"),
    ("close", "($self)"),
    ("__enter__", "($self)"),
    ("__exit__", "($self, _exc_type, _exc_value, _traceback)"),
    ("name", ATTRIBUTE),
    ("joint_count", ATTRIBUTE),
    ("generalized_count", ATTRIBUTE),
    ("link_count", ATTRIBUTE),
    ("link_id", "($self, name)"),
]
ROBOT_ENTRIES = _SHARED_ENTRIES + [
    ("set_base_frame", "($self, frame)"),
    ("forward_kinematics_all", "($self, q, out=None)"),
    ("forward_kinematics", "($self, q, target)"),
    ("jacobian", "($self, q, target, out=None)"),
    ("jacobian_derivative", "($self, q, qd, target, out=None)"),
    ("forward_velocity_kinematics", "($self, q, qd, target, tool=None)"),
    ("forward_acceleration_kinematics", "($self, q, qd, qdd, target)"),
    ("gravity", "($self, q, loads=None, out=None)"),
    ("inverse_dynamics", "($self, q, qd, qdd, loads=None, out=None)"),
    ("forward_dynamics", "($self, q, qd, forces, loads=None, out=None)"),
    ("mass_matrix", "($self, q, out=None)"),
    ("velocity_product_forces", "($self, q, qd, out=None)"),
    ("inverse_kinematics", "($self, q, target, desired, options=None, out=None)"),
]
FLOATING_ROBOT_ENTRIES = _SHARED_ENTRIES + [
    ("forward_kinematics_all", "($self, base, q, out=None)"),
    ("forward_kinematics", "($self, base, q, target)"),
    ("jacobian", "($self, base, q, target, out=None)"),
    ("jacobian_derivative", "($self, base, q, qd, target, out=None)"),
    ("forward_velocity_kinematics", "($self, base, q, qd, target, tool=None)"),
    ("forward_acceleration_kinematics", "($self, base, q, qd, qdd, target)"),
    ("gravity", "($self, base, q, loads=None, out=None)"),
    ("inverse_dynamics", "($self, base, q, qd, qdd, loads=None, out=None)"),
    ("forward_dynamics", "($self, base, q, qd, forces, loads=None, out=None)"),
    ("mass_matrix", "($self, base, q, out=None)"),
    ("velocity_product_forces", "($self, base, q, qd, out=None)"),
]
LOAD_BUFFER_ENTRIES = [
    ("set", "($self, link_id, torque=..., force=...)"),
    ("add", "($self, link_id, torque=..., force=...)"),
    ("remove", "($self, link_id)"),
    ("clear", "($self)"),
]

DUNDER_METHODS = {"__enter__", "__exit__"}


def own_entries(cls):
    """The class's own methods and attributes, in definition order (dunders other than the context ones left out)."""
    return [name for name in vars(cls) if not name.startswith("__") or name in DUNDER_METHODS]


def test_the_native_module_alone_exports_the_twelve_names_in_order():
    import _morvek

    assert _morvek.__all__ == NAMES
    assert _morvek.__doc__ == ""
    assert sorted(name for name in vars(_morvek) if not name.startswith("__")) == sorted(NAMES)
    assert mv.__all__ == NAMES
    for name in NAMES:
        assert getattr(mv, name) is getattr(_morvek, name)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_report_the_package_module(name):
    cls = getattr(mv, name)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == ("morvek", name, name)
    assert cls.__text_signature__ == CLASS_SIGNATURES[name]
    if name == "LoadBuffer":
        assert cls.__doc__ == "Reusable native loads, created by a robot so integer IDs have a model scope."
    else:
        assert cls.__doc__ == ""


@pytest.mark.parametrize("name", VALUE_CLASSES)
def test_value_classes_have_only_read_only_attributes(name):
    cls = getattr(mv, name)
    assert own_entries(cls) == VALUE_ATTRIBUTES[name]
    for attribute in VALUE_ATTRIBUTES[name]:
        assert isinstance(vars(cls)[attribute], types.GetSetDescriptorType)


@pytest.mark.parametrize(
    "cls, table",
    [(mv.Robot, ROBOT_ENTRIES), (mv.FloatingRobot, FLOATING_ROBOT_ENTRIES), (mv.LoadBuffer, LOAD_BUFFER_ENTRIES)],
    ids=["Robot", "FloatingRobot", "LoadBuffer"],
)
def test_method_tables(cls, table):
    # Entries still being built may be absent; whatever exists must be in the table, in table order, with its
    # signature, and no entry outside the table may exist.
    expected = dict(table)
    present = own_entries(cls)
    assert [name for name in present if name not in expected] == []
    # The interpreter lists methods before attributes; within each kind the table order holds.
    order = [name for name, _ in table]
    methods = [name for name in present if expected[name] is not ATTRIBUTE]
    attributes = [name for name in present if expected[name] is ATTRIBUTE]
    assert methods == sorted(methods, key=order.index)
    assert attributes == sorted(attributes, key=order.index)
    for name in present:
        descriptor = vars(cls)[name]
        if expected[name] is ATTRIBUTE:
            assert isinstance(descriptor, types.GetSetDescriptorType), name
            assert descriptor.__doc__ is None
        else:
            method = getattr(cls, name)
            assert method.__text_signature__ == expected[name], name
            assert not method.__doc__, name


@pytest.mark.parametrize("name", ["MorvekError", "ModelError", "SolverError", "PanicError"])
def test_exceptions(name):
    exc = getattr(mv, name)
    assert (exc.__module__, exc.__name__, exc.__qualname__) == ("_morvek", name, name)
    assert exc.__doc__ is None
    assert issubclass(exc, RuntimeError)
    assert exc.__bases__ == ((RuntimeError,) if name == "MorvekError" else (mv.MorvekError,))
    with pytest.raises(mv.MorvekError):
        raise exc("boom")

    class Derived(exc):  # exceptions may be subclassed
        pass

    assert issubclass(Derived, mv.MorvekError)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Derived", (getattr(mv, name),), {})


def test_load_buffer_cannot_be_instantiated():
    with pytest.raises(TypeError):
        mv.LoadBuffer()


VALUE_INSTANCES = {
    "Pose": lambda: mv.Pose(),
    "Twist": lambda: mv.Twist(),
    "BaseState": lambda: mv.BaseState(),
    "Load": lambda: mv.Load(0),
    "IkOptions": lambda: mv.IkOptions(),
}


@pytest.mark.parametrize("name", VALUE_CLASSES)
def test_value_instances_are_frozen_unhashable_and_refuse_weak_references(name):
    instance = VALUE_INSTANCES[name]()
    attribute = VALUE_ATTRIBUTES[name][0]
    before = getattr(instance, attribute)
    with pytest.raises(AttributeError):
        setattr(instance, attribute, before)
    with pytest.raises(AttributeError):
        delattr(instance, attribute)
    with pytest.raises(AttributeError):
        instance.extra = 1
    assert getattr(instance, attribute) == before
    with pytest.raises(TypeError):
        hash(instance)
    with pytest.raises(TypeError):
        weakref.ref(instance)
    assert not hasattr(instance, "__dict__")


def test_a_second_module_object_shares_the_types():
    import _morvek

    spec = importlib.util.find_spec("_morvek")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not _morvek
    assert again.__all__ == NAMES and again.__all__ is not _morvek.__all__
    for name in NAMES:
        assert getattr(again, name) is getattr(mv, name)


@pytest.mark.parametrize(
    "call, message",
    [
        # Every parameter required: the single-count form of the message.
        (lambda r: r.link_id("base", "tool"), "Robot.link_id() takes 1 positional arguments but 2 were given"),
        (lambda r: r.__exit__(None, None, None, None), "Robot.__exit__() takes 3 positional arguments but 4 were given"),
        (lambda r: r.__exit__(None), "Robot.__exit__() missing 2 required positional arguments: '_exc_value' and '_traceback'"),
        (lambda r: r.__exit__(), "Robot.__exit__() missing 3 required positional arguments: "
                                 "'_exc_type', '_exc_value', and '_traceback'"),
    ],
)
def test_argument_errors_of_methods_with_only_required_parameters(call, message):
    robot = mv.Robot(Path(__file__).parent / "data" / "arm.urdf")
    with pytest.raises(TypeError) as caught:
        call(robot)
    assert str(caught.value) == message
