"""The simulated device ``mirdaflux-sim`` as a context manager, for tests.

::

    with Simulator(rules=["05 0A status=B"], port=1) as path:
        with mirdaflux.Port(1) as port:
            ...

The program is found by ``MIRDAFLUX_SIM`` (its path), else on ``PATH``,
else beside the loaded library (in its folder or in ``../bin``, as in a
build tree). Each rule is one ``-r`` of the program: ``"HEADER PREFIX
OPTION..."``, see ``mirdaflux-sim --help``.
"""

from __future__ import annotations

import os
import selectors
import shutil
import signal
import subprocess
import threading
import time
from collections.abc import Iterable
from typing import IO

from ._library import library_path

__all__ = ["Simulator", "SimulatorError", "find_simulator"]

ENV_SIM = "MIRDAFLUX_SIM"
PROGRAM = "mirdaflux-sim"


class SimulatorError(RuntimeError):
    """The simulator could not be found or did not start."""


def find_simulator() -> str:
    """The path of ``mirdaflux-sim``; see the module's description."""
    path = os.environ.get(ENV_SIM)
    if path:
        if not os.access(path, os.X_OK):
            raise SimulatorError(f"{ENV_SIM}={path!r} is not an executable file")
        return path
    found = shutil.which(PROGRAM)
    if found:
        return found
    tried = []
    try:
        folder = os.path.dirname(library_path())
        for candidate in (os.path.join(folder, PROGRAM), os.path.join(folder, "..", "bin", PROGRAM)):
            if os.access(candidate, os.X_OK):
                return os.path.normpath(candidate)
            tried.append(os.path.normpath(candidate))
    except OSError:
        pass
    raise SimulatorError(
        f"{PROGRAM} not found: set {ENV_SIM}, put it on PATH, or keep it beside the library"
        + (f" (tried {', '.join(tried)})" if tried else "")
    )


class Simulator:
    """A simulated device on a fresh pseudo-terminal.

    Entering starts the program and gives the terminal's path (the device
    end that clients open); leaving ends the program by its pid (SIGTERM,
    then SIGKILL if it has not ended within ``stop_timeout`` seconds). With
    ``port`` the variable ``KESTRILON_PORT<port>`` points the stand-in
    serial library at the terminal while the simulator runs. ``output``
    holds what the program printed after the path (its trace and summary),
    complete once it has stopped; with ``quiet`` the trace, which grows with
    every frame, is left out. ``args`` are further options of the program.
    """

    def __init__(
        self,
        rules: Iterable[str] = (),
        *,
        default: str | None = None,
        port: int | None = None,
        quiet: bool = False,
        args: Iterable[str] = (),
        executable: str | None = None,
        start_timeout: float = 30.0,
        stop_timeout: float = 10.0,
    ) -> None:
        if isinstance(rules, str):
            rules = [rules]
        self._argv = [executable or find_simulator()]
        for rule in rules:
            self._argv += ["-r", rule]
        if default is not None:
            self._argv += ["--default", default]
        if quiet:
            self._argv.append("--quiet")
        self._argv += list(args)
        self._port = port
        self._start_timeout = start_timeout
        self._stop_timeout = stop_timeout
        self._process: subprocess.Popen[bytes] | None = None
        self._readers: list[threading.Thread] = []
        self._out: list[bytes] = []
        self._err: list[bytes] = []
        self._saved_env: str | None = None
        self.path: str | None = None

    @property
    def pid(self) -> int | None:
        return self._process.pid if self._process is not None else None

    @property
    def output(self) -> str:
        return b"".join(self._out).decode(errors="replace")

    def __enter__(self) -> str:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def start(self) -> str:
        """Starts the program and returns the terminal's path (with
        ``args=["--listen", "127.0.0.1:0"]`` the address it serves)."""
        if self._process is not None:
            raise SimulatorError("the simulator is already running")
        process = subprocess.Popen(
            self._argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        self._process = process
        assert process.stdout is not None and process.stderr is not None
        self._readers = [self._drain(process.stderr, self._err)]
        try:
            first, rest = _first_line(process.stdout, self._start_timeout)
        except BaseException:
            self.stop()
            raise
        # The path, also when printed as KESTRILON_PORT1=<path>, or with
        # --listen the address to connect to.
        first = first.rpartition("=")[2]
        if not first.startswith("/") and "://" not in first:
            self.stop()
            detail = b"".join(self._err).decode(errors="replace").strip()
            raise SimulatorError(
                f"{self._argv[0]} did not start (exit status {process.returncode})"
                + (f": {detail}" if detail else "")
            )
        self._out.append(rest)
        self._readers.append(self._drain(process.stdout, self._out))
        self.path = first
        if self._port is not None:
            name = f"KESTRILON_PORT{self._port}"
            self._saved_env = os.environ.get(name)
            os.environ[name] = first
        return first

    def stop(self) -> int | None:
        """Ends the program (if running) and returns its exit status."""
        process = self._process
        if process is None:
            return None
        if process.poll() is None:
            os.kill(process.pid, signal.SIGTERM)
            try:
                process.wait(self._stop_timeout)
            except subprocess.TimeoutExpired:
                os.kill(process.pid, signal.SIGKILL)
                process.wait()
        for reader in self._readers:
            reader.join()
        assert process.stdout is not None and process.stderr is not None
        process.stdout.close()
        process.stderr.close()
        if self._port is not None and self.path is not None:
            name = f"KESTRILON_PORT{self._port}"
            if self._saved_env is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = self._saved_env
        self._process = None
        return process.returncode

    @staticmethod
    def _drain(stream: IO[bytes], into: list[bytes]) -> threading.Thread:
        # Read to the end so that the program never blocks on a full pipe.
        def run() -> None:
            while chunk := os.read(stream.fileno(), 65536):
                into.append(chunk)

        reader = threading.Thread(target=run, name="mirdaflux-sim output", daemon=True)
        reader.start()
        return reader


def _first_line(stream: IO[bytes], timeout: float) -> tuple[str, bytes]:
    """The first line of ``stream`` (without its newline) and what followed it
    in the same reads; an empty line if the stream ended first."""
    deadline = time.monotonic() + timeout
    data = b""
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0:
                raise SimulatorError(f"the simulator printed no path within {timeout} s")
            if not selector.select(left):
                continue
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                return "", data
            data += chunk
    line, _, rest = data.partition(b"\n")
    return line.decode(errors="replace").strip(), rest
