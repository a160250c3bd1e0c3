"""Robot kinematics and rigid-body dynamics from URDF files."""

import _morvek
from _morvek import (
    BaseState,
    FloatingRobot,
    IkOptions,
    Load,
    LoadBuffer,
    ModelError,
    MorvekError,
    PanicError,
    Pose,
    Robot,
    SolverError,
    Twist,
)

__all__ = list(_morvek.__all__)
