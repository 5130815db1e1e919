"""The package as users get it: finding the library and the simulator, and
an offline install into a fresh virtual environment."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import pytest

import mirdaflux
from conftest import PACKAGE_ROOT, SOURCE_ROOT, child_env
from mirdaflux.sim import Simulator, SimulatorError


def _run(code: str, env: dict[str, str], cwd: str | None = None, python: str = sys.executable):
    return subprocess.run([python, "-c", code], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=120)


OPEN_PORT = """
import mirdaflux
try:
    mirdaflux.Port(1)
except mirdaflux.LibraryNotFoundError as e:
    print(e)
"""


def test_a_missing_library_is_one_error_that_names_both_ways():
    # Importing needs no library; the first port loads it.
    result = _run(OPEN_PORT, child_env(MIRDAFLUX_LIBRARY="/nonexistent/libmirdaflux.so"))
    assert result.returncode == 0, result.stderr
    assert "MIRDAFLUX_LIBRARY='/nonexistent/libmirdaflux.so'" in result.stdout
    assert "libmirdaflux.so.0" in result.stdout

    env = child_env()
    env.pop("MIRDAFLUX_LIBRARY", None)
    env.pop("LD_LIBRARY_PATH", None)
    if _run("import ctypes; ctypes.CDLL('libmirdaflux.so.0')", env).returncode == 0:
        pytest.skip("the library is installed on this machine")
    result = _run(OPEN_PORT, env)
    assert "MIRDAFLUX_LIBRARY is not set" in result.stdout
    assert "libmirdaflux.so.0" in result.stdout


def test_simulator_reports_what_went_wrong_and_restores_the_environment(monkeypatch):
    with pytest.raises(SimulatorError, match="nonsense"):
        Simulator(rules=["05 0A nonsense=1"]).start()
    monkeypatch.setenv("KESTRILON_PORT4", "/dev/before")
    sim = Simulator(port=4, quiet=True)
    with sim as path:
        assert os.environ["KESTRILON_PORT4"] == path
        assert sim.pid is not None
    assert os.environ["KESTRILON_PORT4"] == "/dev/before"
    # A body that raises ends the program and restores the variable too.
    sim = Simulator(port=4, quiet=True)
    with pytest.raises(KeyError):
        with sim:
            pid = sim.pid
            raise KeyError("body")
    assert sim.pid is None and os.environ["KESTRILON_PORT4"] == "/dev/before"
    with pytest.raises(ChildProcessError):
        os.waitpid(pid, os.WNOHANG)  # reaped, not left running
    monkeypatch.setenv("MIRDAFLUX_SIM", "/nonexistent/mirdaflux-sim")
    with pytest.raises(SimulatorError, match="MIRDAFLUX_SIM"):
        Simulator()


INSTALLED = """
import importlib.metadata, os, sys
import mirdaflux
from mirdaflux.sim import Simulator

assert mirdaflux.__file__.startswith(sys.prefix), mirdaflux.__file__
assert os.path.exists(os.path.join(os.path.dirname(mirdaflux.__file__), "py.typed"))
assert importlib.metadata.version("mirdaflux") == mirdaflux.__version__
with Simulator(port=1):
    with mirdaflux.Port(1) as port:
        print(port.transact("05", "0A", b"installed", 9))
print(os.path.basename(mirdaflux.library_path()))
"""


def test_offline_install_into_a_fresh_venv(tmp_path):
    source = tmp_path / "src"
    shutil.copytree(PACKAGE_ROOT, source / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, timeout=300)
    python = str(venv / "bin" / "python")
    env = child_env(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INDEX="1")
    env.pop("PYTHONPATH")
    subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-cache-dir",
                    "./python"], cwd=source, env=env, check=True, timeout=300,
                   capture_output=True)

    # From outside the source tree, with the library found by its soname
    # and the simulator beside it.
    env.pop("MIRDAFLUX_LIBRARY", None)
    env.pop("MIRDAFLUX_SIM", None)
    env["LD_LIBRARY_PATH"] = os.path.dirname(mirdaflux.library_path())
    result = _run(INSTALLED, env, cwd=str(tmp_path), python=python)
    assert result.returncode == 0, result.stderr
    reply, library = result.stdout.strip().splitlines()
    assert reply == "Reply(data=b'installed', status='A', station=None)"
    assert library.startswith(mirdaflux.SONAME)


def test_the_example_runs():
    example = os.path.join(SOURCE_ROOT, "examples", "python", "talk.py")
    result = subprocess.run([sys.executable, example, "--simulate"], env=child_env(),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "the device said 'B' (SRV_E_STATUS_B, -6)" in result.stdout
    assert result.stdout.count("burst block") == 4
