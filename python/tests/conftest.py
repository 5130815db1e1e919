"""Fixtures: a namespace of the library's shared objects for this run, and
simulated devices on pseudo-terminals."""

from __future__ import annotations

import glob
import os
import re
import select
import selectors
import subprocess
import sys
import time
import tty
from collections.abc import Callable, Iterator

import pytest

# Set before the library is loaded (it reads the namespace once), so that
# runs side by side, and the C tests, never share ports or locks.
NAMESPACE = f"py{os.getpid()}"
os.environ["MIRDAFLUX_NAMESPACE"] = NAMESPACE

from mirdaflux.sim import Simulator, find_simulator  # noqa: E402

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_ROOT = os.path.dirname(PACKAGE_ROOT)


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    for path in glob.glob(f"/dev/shm/u{os.geteuid()}.{NAMESPACE}.*"):
        os.unlink(path)


@pytest.fixture
def device() -> Iterator[Callable[..., Simulator]]:
    """device(*rules, port=1): a running simulator that port ``port`` opens."""
    started: list[Simulator] = []

    def start(*rules: str, port: int = 1) -> Simulator:
        sim = Simulator(rules=rules, port=port)
        sim.start()
        started.append(sim)
        return sim

    yield start
    for sim in reversed(started):
        sim.stop()


def child_env(**extra: str) -> dict[str, str]:
    """The environment for a Python child that imports this package."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [PACKAGE_ROOT, env.get("PYTHONPATH")]))
    env.update(extra)
    return env


class Child:
    """A Python child process that runs ``code`` and talks in lines."""

    def __init__(self, code: str, *args: str) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-c", code, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            env=child_env(), text=True,
        )
        # Output read but not yet expected: lines that came in one read are
        # taken one at a time from here, not from the pipe.
        self._output = b""

    def expect(self, line: str, timeout: float = 60.0) -> None:
        """Waits for the child's next line, which must be ``line``."""
        assert self.process.stdout is not None
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            while b"\n" not in self._output:
                if not selector.select(max(0.0, deadline - time.monotonic())):
                    if time.monotonic() >= deadline:
                        raise AssertionError(f"no {line!r} from the child within {timeout} s")
                    continue
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError(f"the child ended its output before {line!r}: "
                                         f"{self._output.decode(errors='replace')!r}")
                self._output += chunk
        got, _, self._output = self._output.partition(b"\n")
        assert got.decode(errors="replace").strip() == line

    def say(self, line: str = "") -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def end(self, timeout: float = 60.0) -> int:
        """Waits for the child to exit (killing it by its pid after
        ``timeout`` s) and returns its exit status."""
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            if stream is not None:
                stream.close()
        return code


@pytest.fixture
def child() -> Iterator[Callable[..., Child]]:
    children: list[Child] = []

    def spawn(code: str, *args: str) -> Child:
        c = Child(code, *args)
        children.append(c)
        return c

    yield spawn
    for c in children:
        c.end(timeout=0)


class LineDevice:
    """A pseudo-terminal whose far end the test drives as the device."""

    def __init__(self) -> None:
        self.master, self._slave = os.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(self._slave)

    def read(self, count: int, timeout: float = 60.0) -> bytes:
        """Exactly ``count`` bytes, or fewer if none came for ``timeout`` s."""
        data = b""
        while len(data) < count:
            if not select.select([self.master], [], [], timeout)[0]:
                break
            data += os.read(self.master, count - len(data))
        return data

    def write(self, data: bytes) -> None:
        while data:
            data = data[os.write(self.master, data):]

    def close(self) -> None:
        os.close(self.master)
        os.close(self._slave)


@pytest.fixture
def line() -> Iterator[Callable[..., LineDevice]]:
    """line(port=1): a pty that port ``port`` opens, driven by the test."""
    made: list[tuple[LineDevice, str]] = []

    def make(port: int = 1) -> LineDevice:
        device = LineDevice()
        name = f"KESTRILON_PORT{port}"
        made.append((device, name))
        os.environ[name] = device.path
        return device

    yield make
    for device, name in made:
        os.environ.pop(name, None)
        device.close()


def lock_waiters(port: int) -> set[int]:
    """The processes that wait for port ``port``'s lock, as ``mirdaflux
    status`` shows them (the client is ``MIRDAFLUX_CLIENT``, else beside the
    simulator)."""
    client = os.environ.get("MIRDAFLUX_CLIENT") or os.path.join(
        os.path.dirname(find_simulator()), "mirdaflux")
    if not os.access(client, os.X_OK):
        pytest.skip(f"no mirdaflux client at {client} to show the lock's waiters")
    shown = subprocess.run([client, "status"], capture_output=True, text=True, timeout=60,
                           check=True).stdout
    waiters: set[int] = set()
    current = None
    for text in shown.splitlines():
        heading = re.match(r"port (\d+):", text)
        if heading:
            current = int(heading.group(1))
        elif current == port and "waiting" in text:
            waiters.update(int(pid) for pid in re.findall(r"pid (\d+)", text))
    return waiters


def wait_for(condition: Callable[[], bool], what: str, timeout: float = 60.0) -> None:
    """Polls ``condition`` until it holds; fails after ``timeout`` s."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(0.005)


def descriptors_of(pid: int, path: str) -> list[str]:
    """The descriptors of process ``pid`` that refer to ``path``."""
    found = []
    folder = f"/proc/{pid}/fd"
    for fd in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, fd)) == path:
                found.append(fd)
        except OSError:
            continue  # closed meanwhile
    return found
