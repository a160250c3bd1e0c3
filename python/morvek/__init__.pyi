"""Robot kinematics and rigid-body dynamics from URDF files.

Units are SI (metres, radians, kilograms, newtons, newton-metres). Gravity is 9.80665 m/s² along minus Z of the
world frame. Links are numbered breadth-first from the root (link 0); degrees of freedom follow the same order,
one per revolute, continuous or prismatic joint, fixed joints skipped. `q`, `qd` and `qdd` hold the joints only
(`joint_count` numbers). Generalized vectors hold `generalized_count` numbers: for a `Robot` the joints; for a
`FloatingRobot` the six base entries first (angular then linear, world axes, about the base origin), then the
joints. Angular parts come before linear parts everywhere; quaternions are (x, y, z, w). Matrices are flat
arrays, column by column: reshape them with `order="F"`.
"""

import os
from collections.abc import Sequence
from types import TracebackType
from typing import Any, ClassVar, Self, SupportsFloat, SupportsIndex, TypeAlias, final

import numpy as np
from numpy.typing import ArrayLike, NDArray


__all__ = [
    "Pose",
    "Twist",
    "BaseState",
    "Load",
    "LoadBuffer",
    "IkOptions",
    "Robot",
    "FloatingRobot",
    "MorvekError",
    "ModelError",
    "SolverError",
    "PanicError",
]

_Vector: TypeAlias = Sequence[SupportsFloat] | NDArray[Any]
_Array: TypeAlias = NDArray[np.float64]
_Loads: TypeAlias = LoadBuffer | Sequence[Load] | None
_Path: TypeAlias = str | os.PathLike[str]

@final
class Pose:
    """A rigid transform: maps coordinates in its own frame into those of the frame it is given in.

    `translation` is the origin of the frame (metres); `rotation_xyzw` the quaternion (x, y, z, w) of its
    orientation. The constructor stores the numbers as given; a pose used as input is checked (finite
    numbers, a quaternion that is not zero) and normalised when it is used.
    """

    def __new__(cls, translation: _Vector = ..., rotation_xyzw: _Vector = ...) -> Self:
        """A pose from three numbers (default 0, 0, 0) and four numbers (default 0, 0, 0, 1)."""
    @property
    def translation(self) -> tuple[float, float, float]:
        """Origin of the frame (x, y, z), metres."""
    @property
    def rotation_xyzw(self) -> tuple[float, float, float, float]:
        """Orientation of the frame, quaternion (x, y, z, w)."""
    def __eq__(self, value: object, /) -> bool:
        """Equal when every field is equal, numbers compared as IEEE values (0.0 equals -0.0, NaN equals nothing)."""
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Twist:
    """An angular and a linear three-vector: a velocity (rad/s, m/s) or a classical acceleration (rad/s²,
    m/s²), in world axes when a robot returns it."""

    def __new__(cls, angular: _Vector = ..., linear: _Vector = ...) -> Self:
        """A twist from two triples of numbers, each 0, 0, 0 by default."""
    @property
    def angular(self) -> tuple[float, float, float]:
        """Angular part (x, y, z)."""
    @property
    def linear(self) -> tuple[float, float, float]:
        """Linear part (x, y, z)."""
    def __eq__(self, value: object, /) -> bool:
        """Equal when every field is equal, numbers compared as IEEE values (0.0 equals -0.0, NaN equals nothing)."""
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class BaseState:
    """The state of a floating base: its pose in the world, its velocity and its acceleration.

    The velocity and acceleration are in world axes, of the base origin; the acceleration is classical and
    does not include gravity. The values are copied from the objects given.
    """

    def __new__(
        cls, frame: Pose | None = None, velocity: Twist | None = None, acceleration: Twist | None = None
    ) -> Self:
        """A base state; `None` gives the identity pose and zero twists."""
    @property
    def frame(self) -> Pose:
        """Pose of the base (root link) in the world, a new `Pose` on every read."""
    @property
    def velocity(self) -> Twist:
        """Velocity of the base, world axes (rad/s, m/s), a new `Twist` on every read."""
    @property
    def acceleration(self) -> Twist:
        """Classical acceleration of the base, world axes (rad/s², m/s²), a new `Twist` on every read."""
    def __eq__(self, value: object, /) -> bool:
        """Equal when every field is equal, numbers compared as IEEE values (0.0 equals -0.0, NaN equals nothing)."""
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Load:
    """An external wrench: what link `link_id` applies to its surroundings.

    Torque (N·m, about the link origin) and force (N), both in the link's axes. The generalized forces gain
    Jᵀ · (torque, force); the wrench acting on the link is the negative. The link id is checked when the load
    is used.
    """

    def __new__(cls, link_id: SupportsIndex, torque: _Vector = ..., force: _Vector = ...) -> Self:
        """A load on link `link_id`; torque and force are 0, 0, 0 by default."""
    @property
    def link_id(self) -> int:
        """The link's id (its breadth-first position)."""
    @property
    def torque(self) -> tuple[float, float, float]:
        """Torque about the link origin, link axes, N·m."""
    @property
    def force(self) -> tuple[float, float, float]:
        """Force, link axes, N."""
    def __eq__(self, value: object, /) -> bool:
        """Equal when every field is equal, numbers compared as IEEE values (0.0 equals -0.0, NaN equals nothing)."""
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class LoadBuffer:
    """A reusable set of loads for one robot's model, at most one per link, created by `load_buffer()`.

    Pass it as `loads` to the dynamics methods of that robot and its forks; it is read in place.
    """

    def set(self, link_id: SupportsIndex, torque: _Vector = ..., force: _Vector = ...) -> None:
        """Makes (torque, force) the load of link `link_id` (link axes, about the link origin; N·m, N)."""
    def add(self, link_id: SupportsIndex, torque: _Vector = ..., force: _Vector = ...) -> None:
        """Adds (torque, force) to the load of link `link_id` (link axes, about the link origin; N·m, N)."""
    def remove(self, link_id: SupportsIndex) -> None:
        """Removes the load of link `link_id`, if there is one."""
    def clear(self) -> None:
        """Removes every load."""
    def __len__(self) -> int:
        """The number of links that carry a load."""

@final
class IkOptions:
    """Settings of `Robot.inverse_kinematics`.

    `max_iterations` is checked when the options are built. The four numbers are stored as given (zero,
    negative, infinite and NaN values included) and checked by `inverse_kinematics` when it runs, after its
    checks of `q`, `target`, `desired` and `out`: each must be finite and greater than zero, else
    `ValueError` "invalid inverse-kinematics option NAME: must be finite and greater than zero" for the first
    failing one in the order `translation_tolerance`, `rotation_tolerance`, `damping`, `max_step_norm`.
    """

    def __new__(
        cls,
        max_iterations: SupportsIndex | None = None,
        translation_tolerance: SupportsFloat = 1.0e-6,
        rotation_tolerance: SupportsFloat = 1.0e-6,
        damping: SupportsFloat = 1.0e-3,
        max_step_norm: SupportsFloat = 0.5,
    ) -> Self:
        """Solver settings. `max_iterations` is a positive integer below 2⁶³ (100 when `None`): `TypeError`
        "max_iterations must be an integer" for a `bool`, a non-integer or an integer outside the signed
        64-bit range, `ValueError` "max_iterations must be greater than zero" for 0 or less. The four numbers
        only go through `float()` here (a failure carries a note naming the argument)."""
    @property
    def max_iterations(self) -> int:
        """Largest number of solver steps."""
    @property
    def translation_tolerance(self) -> float:
        """Position error (m) below which the target counts as reached."""
    @property
    def rotation_tolerance(self) -> float:
        """Orientation error (rad) below which the target counts as reached."""
    @property
    def damping(self) -> float:
        """Damping of the least-squares step."""
    @property
    def max_step_norm(self) -> float:
        """Largest norm of one step of the joint positions."""
    def __eq__(self, value: object, /) -> bool:
        """Equal when every field is equal, numbers compared as IEEE values (0.0 equals -0.0, NaN equals nothing)."""
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class _RobotBase:
    # What both robot classes share: loading, forks, load buffers, closing and link ids.
    @classmethod
    def from_urdf(cls, path: _Path) -> Self:
        """Loads the URDF file at `path`, as the constructor does."""
    def fork(self) -> Self:
        """A new robot sharing this one's model, with its own workspace (and, for a `Robot`, a copy of its
        base pose)."""
    def load_buffer(self) -> LoadBuffer:
        """A new, empty load buffer for this robot's model."""
    def close(self) -> None:
        """Releases the robot's workspace; every later use but `close` raises `RuntimeError`."""
    def __enter__(self) -> Self:
        """The robot itself; leaving the `with` block closes it."""
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_value: BaseException | None,
        _traceback: TracebackType | None,
    ) -> None:
        """Closes the robot."""
    @property
    def name(self) -> str:
        """The robot's name from the URDF file."""
    @property
    def joint_count(self) -> int:
        """N: the number of revolute, continuous and prismatic joints (the length of q, qd, qdd)."""
    @property
    def link_count(self) -> int:
        """L: the number of links, fixed ones included."""
    def link_id(self, name: str) -> int:
        """The id of the link called `name`: its breadth-first position (0 is the root)."""

@final
class Robot(_RobotBase):
    """A fixed-base robot loaded from a URDF file; its base pose is set by `set_base_frame` (identity at first).

    Generalized vectors hold the joints only, so `generalized_count == joint_count` (N below). Every
    computation releases the interpreter; one robot object runs one computation at a time, so give each
    thread its own `fork()`. Arrays are returned as new float64 arrays or written into `out`
    (one-dimensional float64, contiguous, writeable, of exactly the stated length) and `out` is returned.
    """

    def __new__(cls, path: _Path) -> Self:
        """Loads the URDF file at `path`; raises `ModelError` when it cannot be read or is not a valid model."""
    @property
    def generalized_count(self) -> int:
        """The length of generalized vectors: N."""
    def set_base_frame(self, frame: Pose) -> None:
        """Sets the world pose of the root link (normalised) for every later computation of this robot."""
    def forward_kinematics_all(self, q: ArrayLike, out: _Array | None = None) -> _Array:
        """World poses of all L links, 7 numbers each (translation x, y, z, then quaternion x, y, z, w), in
        link order: 7 L numbers. `q`: N joint positions."""
    def forward_kinematics(self, q: ArrayLike, target: SupportsIndex) -> Pose:
        """World pose of link `target` at joint positions `q` (N)."""
    def jacobian(self, q: ArrayLike, target: SupportsIndex, out: _Array | None = None) -> _Array:
        """Geometric Jacobian of link `target` at `q` (N): 6 × N, flat column by column (element (r, c) at
        r + 6 c). Rows: angular velocity, then linear velocity of the link origin, world axes."""
    def jacobian_derivative(
        self, q: ArrayLike, qd: ArrayLike, target: SupportsIndex, out: _Array | None = None
    ) -> _Array:
        """Time derivative of the Jacobian of link `target` at `q`, `qd` (N each): 6 × N, flat column by
        column, rows as in `jacobian`."""
    def forward_velocity_kinematics(
        self, q: ArrayLike, qd: ArrayLike, target: SupportsIndex, tool: Pose | None = None
    ) -> Twist:
        """Velocity of link `target` at `q`, `qd` (N each), world axes: angular (rad/s), and linear (m/s) of
        the link origin, or of the point `tool` (a pose in link coordinates) when given."""
    def forward_acceleration_kinematics(
        self, q: ArrayLike, qd: ArrayLike, qdd: ArrayLike, target: SupportsIndex
    ) -> Twist:
        """Classical acceleration of link `target` at `q`, `qd`, `qdd` (N each), world axes, of the link
        origin: angular (rad/s²), linear (m/s²); gravity not included."""
    def gravity(self, q: ArrayLike, loads: _Loads = None, out: _Array | None = None) -> _Array:
        """Joint forces (N numbers; N·m for revolute, N for prismatic joints) that hold the robot still at `q`
        (N) against gravity and the external `loads`."""
    def inverse_dynamics(
        self, q: ArrayLike, qd: ArrayLike, qdd: ArrayLike, loads: _Loads = None, out: _Array | None = None
    ) -> _Array:
        """Joint forces (N numbers) that give accelerations `qdd` at `q`, `qd` (N each), with gravity and the
        external `loads`."""
    def forward_dynamics(
        self, q: ArrayLike, qd: ArrayLike, forces: ArrayLike, loads: _Loads = None, out: _Array | None = None
    ) -> _Array:
        """Joint accelerations (N numbers) under joint forces `forces` at `q`, `qd` (N each), with gravity and
        the external `loads`; undoes `inverse_dynamics`."""
    def mass_matrix(self, q: ArrayLike, out: _Array | None = None) -> _Array:
        """Joint-space mass matrix at `q` (N): N × N, symmetric, flat column by column (element (i, j) at
        i + N j)."""
    def velocity_product_forces(self, q: ArrayLike, qd: ArrayLike, out: _Array | None = None) -> _Array:
        """Coriolis and centrifugal joint forces at `q`, `qd` (N each): N numbers, without gravity."""
    def inverse_kinematics(
        self,
        q: ArrayLike,
        target: SupportsIndex,
        desired: Pose,
        options: IkOptions | None = None,
        out: _Array | None = None,
    ) -> _Array:
        """Joint positions (N numbers) that bring link `target` to the world pose `desired`, found by damped
        least squares starting from `q` (N). Raises `SolverError` when the solver does not converge or the
        solution leaves the joint limits."""

@final
class FloatingRobot(_RobotBase):
    """A robot with a free-floating base loaded from a URDF file; the base state comes with every call.

    N is `joint_count`; generalized vectors hold `generalized_count` = N + 6 numbers: the base first (angular
    then linear, world axes, about the base origin), then the joints. `q`, `qd`, `qdd` hold the joints only.
    Every computation releases the interpreter; one robot object runs one computation at a time, so give each
    thread its own `fork()`. Arrays are returned as new float64 arrays or written into `out`
    (one-dimensional float64, contiguous, writeable, of exactly the stated length) and `out` is returned.
    """

    def __new__(cls, path: _Path) -> Self:
        """Loads the URDF file at `path`; raises `ModelError` when it cannot be read, is not a valid model or
        its root link has no mass."""
    @property
    def generalized_count(self) -> int:
        """The length of generalized vectors: N + 6."""
    def forward_kinematics_all(self, base: BaseState, q: ArrayLike, out: _Array | None = None) -> _Array:
        """World poses of all L links, 7 numbers each (translation x, y, z, then quaternion x, y, z, w), in
        link order: 7 L numbers. `q`: N joint positions."""
    def forward_kinematics(self, base: BaseState, q: ArrayLike, target: SupportsIndex) -> Pose:
        """World pose of link `target` at the base pose `base.frame` and joint positions `q` (N)."""
    def jacobian(
        self, base: BaseState, q: ArrayLike, target: SupportsIndex, out: _Array | None = None
    ) -> _Array:
        """Geometric Jacobian of link `target`: 6 × (N + 6), flat column by column (element (r, c) at r + 6 c).
        Rows: angular velocity, then linear velocity of the link origin, world axes; columns: the six base
        velocities (world axes, base origin), then the joints."""
    def jacobian_derivative(
        self, base: BaseState, q: ArrayLike, qd: ArrayLike, target: SupportsIndex, out: _Array | None = None
    ) -> _Array:
        """Time derivative of the Jacobian of link `target` at `base`, `q`, `qd` (N each): 6 × (N + 6), flat
        column by column, rows and columns as in `jacobian`."""
    def forward_velocity_kinematics(
        self, base: BaseState, q: ArrayLike, qd: ArrayLike, target: SupportsIndex, tool: Pose | None = None
    ) -> Twist:
        """Velocity of link `target` with the base moving at `base.velocity`, world axes: angular (rad/s), and
        linear (m/s) of the link origin, or of the point `tool` (a pose in link coordinates) when given."""
    def forward_acceleration_kinematics(
        self, base: BaseState, q: ArrayLike, qd: ArrayLike, qdd: ArrayLike, target: SupportsIndex
    ) -> Twist:
        """Classical acceleration of link `target` with the base accelerating at `base.acceleration`, world
        axes, of the link origin: angular (rad/s²), linear (m/s²); gravity not included."""
    def gravity(
        self, base: BaseState, q: ArrayLike, loads: _Loads = None, out: _Array | None = None
    ) -> _Array:
        """Generalized forces (N + 6: base torque and force, world axes, about the base origin, then the joints)
        that hold the robot still against gravity and the external `loads`."""
    def inverse_dynamics(
        self,
        base: BaseState,
        q: ArrayLike,
        qd: ArrayLike,
        qdd: ArrayLike,
        loads: _Loads = None,
        out: _Array | None = None,
    ) -> _Array:
        """Generalized forces (N + 6, base first) that give the base acceleration `base.acceleration` and the
        joint accelerations `qdd` (N), with gravity and the external `loads`."""
    def forward_dynamics(
        self,
        base: BaseState,
        q: ArrayLike,
        qd: ArrayLike,
        forces: ArrayLike,
        loads: _Loads = None,
        out: _Array | None = None,
    ) -> _Array:
        """Generalized accelerations (N + 6: the base's angular and classical linear acceleration, world axes,
        then the joints) under generalized forces `forces` (N + 6, base first), with gravity and `loads`."""
    def mass_matrix(self, base: BaseState, q: ArrayLike, out: _Array | None = None) -> _Array:
        """Mass matrix (N + 6) × (N + 6), base rows and columns first, symmetric, flat column by column
        (element (i, j) at i + (N + 6) j); only the rotation of `base.frame` enters."""
    def velocity_product_forces(
        self, base: BaseState, q: ArrayLike, qd: ArrayLike, out: _Array | None = None
    ) -> _Array:
        """Coriolis and centrifugal generalized forces (N + 6, base first) at `base`, `q`, `qd`, without
        gravity."""

class MorvekError(RuntimeError):
    """Base of the module's own exceptions."""

class ModelError(MorvekError):
    """The URDF file cannot be read or parsed, or describes an invalid or unsupported model."""

class SolverError(MorvekError):
    """A numerical failure: inverse kinematics that does not converge or leaves the joint limits, a singular
    inertia in forward dynamics (also at a joint whose articulated inertia is zero to rounding, as with two
    coaxial revolute joints or two parallel prismatic joints with no mass between them, in every state), a
    non-finite sum of loads."""

class PanicError(MorvekError):
    """An internal failure; the robot stays usable."""
