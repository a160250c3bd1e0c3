"""Test set-up shared by every Python test.

The tests import the installed package (scripts/test installs it into .venv). To run them against an
extension built directly with CMake instead, point MORVEK_EXTENSION_DIR at the folder holding `_morvek*.so`.
"""

import os
import sys
from pathlib import Path

_extension_dir = os.environ.get("MORVEK_EXTENSION_DIR")
if _extension_dir:
    sys.path.insert(0, str(Path(_extension_dir).resolve()))
    sys.path.insert(1, str(Path(__file__).resolve().parents[2] / "python"))
