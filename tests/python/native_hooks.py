"""The test suite's private extension _quarn_test (its helpers are not part of
the shipped module): built in the wheel's build tree on first import, then
imported from there."""

import importlib
import os
import pathlib
import subprocess
import sys

BUILD_DIR = pathlib.Path(__file__).resolve().parents[2] / "build" / "wheel"


def _load():
    cmake = pathlib.Path(sys.executable).with_name("cmake")
    done = subprocess.run(
        [str(cmake), "--build", str(BUILD_DIR), "--target", "_quarn_test"], capture_output=True, text=True
    )
    if done.returncode != 0:
        raise RuntimeError("could not build _quarn_test:\n" + done.stdout + done.stderr)
    if str(BUILD_DIR) not in sys.path:
        sys.path.insert(0, str(BUILD_DIR))
    return importlib.import_module("_quarn_test")


hooks = _load()


def subprocess_env():
    """The environment under which a fresh interpreter finds _quarn_test."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(BUILD_DIR), env.get("PYTHONPATH", "")]))
    return env
