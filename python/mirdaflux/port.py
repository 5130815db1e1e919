"""A port of the library as a Python object."""

from __future__ import annotations

import contextlib
import ctypes
import math
import os
import queue
import signal
import threading
import time
import weakref
from collections.abc import Callable, Generator
from dataclasses import dataclass
from types import TracebackType
from typing import Union

from . import _device, _shared
from ._library import load_library, loaded_namespace
from .errors import error_for

__all__ = ["Port", "Reply"]

#: Two ASCII characters: ``b"05"`` or ``"05"``.
Field = Union[bytes, str]
#: One station byte: ``b"1"``, ``"1"`` or ``0x31``.
Station = Union[bytes, str, int]
#: Data bytes; a ``str`` stands for its ASCII bytes.
Data = Union[bytes, bytearray, memoryview, str]
BytesLike = Union[bytes, bytearray, memoryview]
#: A device path (``"/dev/ttyUSB0"``) or a serial device server's address
#: (``"tcp://HOST:PORT"``, ``"socket://HOST:PORT"``, ``"rfc2217://HOST:PORT"``).
Device = Union[str, "os.PathLike[str]"]

_UINT32_MAX = 0xFFFFFFFF
_WAIT_FOREVER = 0xFFFFFFFF
_PARITY = {"none": 0, "odd": 1, "even": 2}
_STOP_BITS = {1: 0, 2: 2}
# The largest reply length that still leaves room for a frame's overhead (a
# reply with station adds 6 bytes). Beyond it the library refuses the call
# before touching any buffer, so none is allocated.
_REPLY_MAX = _UINT32_MAX - 6
# Signals that the system sends a thread for what it did itself stay
# unblocked everywhere.
_OUTSIDE_SIGNALS = signal.valid_signals() - {
    signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT, signal.SIGTRAP,
    signal.SIGSYS,
}
# The least time an open is given by default: the serial library gives a
# connection to a device server no less, so that a timeout of 0 still opens.
_LEAST_OPEN_WAIT = 1.0

# What this process has of the library's ports through this package. A
# forked child starts without any of it (_after_fork), as the library's
# child starts with no port open.
#   _holders: port number -> the thread that holds its lock in a lock()
#     block or a burst. Calls that would wait for that thread's own lock
#     (for ever, in SrvOpen and SrvClose) raise RuntimeError instead.
#   _uses: port number -> (device, count) over the opens of this process:
#     open, under way, or given up on and still running. A further open
#     joins that device whatever it names. Changed under _state.
#   _ports: the Port objects open in this process.
#   _forks: how many forks lie between the import and this process. What a
#     call took before a fork (a handle, the lock) is the parent's; a child
#     never uses it or gives it back.
_holders: dict[int, int] = {}
_uses: dict[int, tuple[str, int]] = {}
_ports: weakref.WeakSet[Port] = weakref.WeakSet()
_forks = 0
_state = threading.Lock()
# port number -> the KESTRILON_PORT<N> value this package set (inherited by
# a child, as the environment is).
_devices_set: dict[int, str] = {}


def _after_fork() -> None:
    global _forks, _state, _helpers
    _forks += 1
    _state = threading.Lock()
    _helpers = _Helpers()  # the parent's threads are not here
    _holders.clear()
    _uses.clear()
    for port in list(_ports):
        port._forget()
    _ports.clear()


os.register_at_fork(after_in_child=_after_fork)


@dataclass(frozen=True)
class Reply:
    """A transaction's reply: its data, status ``"A"`` or ``"a"``, and the
    station byte the device answered with (``None`` without a station)."""

    data: bytes
    status: str
    station: bytes | None = None


class Port:
    """An open port (1 to 10) of the library, shared with other processes.

    ``parity`` is ``"none"``, ``"odd"`` or ``"even"``; ``stop_bits`` 1 or 2;
    ``timeout_ms`` bounds every wait, send and receive of this process on the
    port (``None``: no limit). The first process to open a port opens the
    device; later ones share it, and the settings of the latest open apply to
    the device. Use it as a context manager, or call :meth:`close`; a
    process that ends with ports open no longer counts among their users.

    The device: the stand-in serial library opens port N on the device that
    ``KESTRILON_PORT<N>`` names (a path, or ``tcp://HOST:PORT``,
    ``socket://HOST:PORT`` or ``rfc2217://HOST:PORT`` for a serial device
    server), by default ``/dev/ttyS<N-1>``. ``device`` sets that variable
    for this process before the open, and it stays set. It is refused
    (:class:`ValueError`) when it would change what this process already
    uses: the variable set to another device (other than by an earlier
    ``device``), or the port open in this process on another device, which
    a further open joins. Only the first process to open a port opens its
    device; an open with ``device`` that would join other processes' port
    on another device is closed again and raises
    :class:`mirdaflux.ArgumentError`. Setting a variable that was not set
    before is not safe while another thread is inside the C library's
    environment lookups (an open, in the serial library): name a port's
    device before other threads open ports, as with any ``os.environ``
    change.

    The open: the library's ``SrvOpen`` waits for the port lock without a
    limit, for as long as another thread or process holds it. Here the
    whole open is bounded: by ``open_timeout`` seconds (``math.inf``: no
    limit), by default by ``timeout_ms`` but no less than 1 s, the least
    time the serial library gives a connection to a device server (no limit
    when ``timeout_ms`` is ``None``). An open that gives up raises
    :class:`mirdaflux.LineError` naming the processes that have the port
    open (the lock's holder is one of them); the open it gave up on
    finishes in the background, and is closed at once if it succeeds.

    ``MIRDAFLUX_NAMESPACE`` (1 to 32 letters, digits, ``-`` or ``_``),
    read once as the library loads with the first open, gives a group of
    programs ports and locks of their own, apart from all others.

    Threads: every ctypes call releases the GIL while the library works, so
    threads of one process share a port as the C library allows: each
    transaction holds the port lock, which excludes other threads and other
    processes alike. :meth:`send`, :meth:`receive` and bursts take no lock of
    their own; bracket them with :meth:`lock` to have the line to yourself
    (:meth:`burst` takes the lock itself). The lock is not re-entrant: in a
    thread that holds it, :meth:`transact`, :meth:`lock`, :meth:`close` and
    opening the same port raise :class:`RuntimeError` rather than wait for
    the thread's own lock. Do not close a port while another thread is in
    the middle of a raw or burst call on it.

    Interruptions: in the main thread, the waits of an open, a :meth:`lock`,
    a burst's lock and a close run on a thread of their own (which costs a
    hand-over between threads, some tens of microseconds), so that Ctrl-C
    ends them at once; a lock or an open that comes after the caller left
    is given back at once. A KeyboardInterrupt during a call, or between a
    call and the cleanup that goes with it, leaves no lock or open behind.
    A transaction's wait is not cut short: it ends within its timeout and
    retries.

    Fork: a child starts with no port of its parent open, as in the
    library: the parent's :class:`Port` objects are closed there
    (:class:`mirdaflux.HandleError`), and locks the parent holds are never
    given back by the child.

    Failures raise :class:`mirdaflux.MirdafluxError` subclasses.
    """

    def __init__(
        self,
        number: int,
        baud: int = 9600,
        data_bits: int = 8,
        parity: str = "none",
        stop_bits: int = 1,
        timeout_ms: int | None = 500,
        *,
        device: Device | None = None,
        open_timeout: float | None = None,
    ) -> None:
        for name, value in (("number", number), ("baud", baud), ("data_bits", data_bits)):
            _check_int(name, value, -(2**31), 2**31 - 1)
        if parity not in _PARITY:
            raise ValueError(f"parity must be one of {', '.join(_PARITY)}, not {parity!r}")
        if stop_bits not in _STOP_BITS or isinstance(stop_bits, bool):
            raise ValueError(f"stop_bits must be 1 or 2, not {stop_bits!r}")
        if timeout_ms is None:
            timeout_ms = _WAIT_FOREVER
        _check_int("timeout_ms", timeout_ms, 0, _UINT32_MAX)
        bound = _open_bound(open_timeout, timeout_ms)
        named = None if device is None else _device.parse(device)
        _refuse_own_lock(number, "Port()")
        self._number = number
        self._timeout_ms = timeout_ms
        self._handle: int | None = None
        self._close_lock = threading.Lock()
        self._bursts: weakref.WeakSet[Generator[bytes, None, None]] = weakref.WeakSet()
        self._use: _Use | None = None
        self._lib = load_library()
        opening: _Call | None = None
        try:
            use = _Use.claim(self, None if named is None else named[0])
            handle = ctypes.c_uint32()
            lib = self._lib

            def keep(rc: int) -> None:
                if rc == 0:
                    self._handle = handle.value
                    _ports.add(self)
                else:
                    use.release()

            def undo(rc: int) -> None:
                if rc == 0:
                    lib.SrvClose(handle.value)
                use.release()

            opening = _Call(
                lambda call: lib.SrvOpen(
                    number, baud, data_bits, _PARITY[parity], _STOP_BITS[stop_bits], timeout_ms,
                    ctypes.byref(handle),
                ),
                keep, undo,
            )
            rc = opening.run(bound)
            if rc is None:
                raise error_for(-5, "SrvOpen", _gave_up(number, bound))
            if rc == -1 and named is not None:
                # The library refuses to join a copy of another device than
                # the one this process names.
                raise error_for(rc, "SrvOpen", (
                    f"no copy of port {number}'s device could be joined: other processes "
                    f"may have it open on another device than {named[0]}"))
            if rc != 0:
                raise error_for(rc, "SrvOpen")
            if named is not None:
                self._check_device(*named)
        except BaseException:
            self._give_up(opening)
            raise

    def _check_device(self, device: str, address: _device.Address | None) -> None:
        assert self._handle is not None
        reaches = _device.reaches(self._handle, device, address)
        if reaches:
            return
        why = (
            f"whether on {device} cannot be told: the name did not resolve within "
            f"{_device.LOOKUP_BOUND:g} s" if reaches is None else f"on another device than {device}"
        )
        raise error_for(
            -1, "SrvOpen",
            f"port {self._number} is in use by other processes, {why}; device names the device "
            "only for the process that opens the port first",
        )

    def _give_up(self, opening: _Call | None) -> None:
        # A failed or interrupted open: what it took is given back. A close
        # that has to wait for the port lock does so in the background; the
        # port no longer counts as open here meanwhile, so that an open
        # right after names its device anew.
        handle = self._handle
        use = self._use
        if handle is not None:
            self._handle = None
            _ports.discard(self)
            lib = self._lib

            def close() -> None:
                lib.SrvClose(handle)

            if not _helpers.submit(close):
                close()
        if use is not None and (opening is None or not opening.handed_over):
            use.release()

    def _forget(self) -> None:
        # In a forked child: the handle is the parent's, and the locks of
        # this object may have been held by threads that are not here.
        self._handle = None
        self._use = None
        self._close_lock = threading.Lock()
        self._bursts = weakref.WeakSet()

    @property
    def number(self) -> int:
        return self._number

    @property
    def handle(self) -> int | None:
        """The library's handle, or ``None`` once closed."""
        return self._handle

    @property
    def timeout_ms(self) -> int:
        return self._timeout_ms

    @property
    def closed(self) -> bool:
        return self._handle is None

    def __enter__(self) -> Port:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"handle {self._handle}"
        return f"<mirdaflux.Port {self._number}, {state}>"

    def close(self) -> None:
        """Gives this open back; later calls do nothing. A burst of this port
        that is still suspended is ended first. The close waits for the port
        lock (the library's ``SrvClose`` has no limit); interrupted in the
        main thread, it finishes in the background."""
        with self._close_lock:
            handle = self._handle
            if handle is None:
                return
            for burst in list(self._bursts):
                with contextlib.suppress(ValueError):  # running in another thread
                    burst.close()
            _refuse_own_lock(self._number, "close()")
            use = self._use
            lib = self._lib

            def done(rc: int) -> None:
                if use is not None:
                    use.release()

            closing = _Call(lambda call: lib.SrvClose(handle), done, done)
            try:
                # Marked closed before the call, so that no new call starts
                # on the handle while the close runs.
                self._handle = None
                _ports.discard(self)
                rc = closing.run(None)
            except BaseException:
                if not closing.handed_over and not closing.finished:
                    # The close never began: the port stays open.
                    self._handle = handle
                    _ports.add(self)
                raise
            if rc != 0:
                raise error_for(rc, "SrvClose")

    def transact(
        self,
        header: Field,
        prefix: Field,
        data: Data = b"",
        reply_length: int = 0,
        station: Station | None = None,
    ) -> Reply:
        """One framed request and its reply of exactly ``reply_length`` data
        bytes, under the port lock, with the library's retries. With
        ``station`` the request carries that station byte. ``data`` is bytes,
        or ASCII text."""
        function = "SrvSendReceive" if station is None else "SrvSendReceiveStNo"
        handle = self._open_handle(function)
        header_b = _field("header", header)
        prefix_b = _field("prefix", prefix)
        data_b = _data(data)
        _check_int("reply_length", reply_length, 0, _UINT32_MAX)
        _refuse_own_lock(self._number, "transact()")
        reply = _reply_buffer(reply_length)
        if station is None:
            rc = self._lib.SrvSendReceive(
                handle, header_b, prefix_b, data_b, len(data_b), reply, reply_length
            )
            reply_station = None
        else:
            station_b = _station(station)
            got = ctypes.c_uint8()
            rc = self._lib.SrvSendReceiveStNo(
                handle, station_b, header_b, prefix_b, data_b, len(data_b),
                ctypes.byref(got), reply, reply_length,
            )
            reply_station = bytes((got.value,))
        if rc not in (0, 1):
            raise error_for(rc, function)
        return Reply(reply.raw if reply is not None else b"", "A" if rc == 0 else "a", reply_station)

    def lock(self, timeout: float | None = None) -> contextlib.AbstractContextManager[None]:
        """The port lock for the ``with`` block, against other threads and
        processes; released at the end of the block, also on an exception.

        The library waits for the lock in steps of the port's timeout. With
        ``timeout=None`` one step is waited; with ``timeout`` seconds steps are
        repeated until that time has passed, so the wait may run over by up
        to one port timeout. :class:`mirdaflux.LineError` when not obtained.
        In the main thread Ctrl-C ends the wait at once, and a lock that
        comes after it is given back.
        """
        return _LockBlock(self, timeout)

    def send(self, data: Data) -> None:
        """Sends raw bytes (no lock taken); ``data`` is bytes, or ASCII text."""
        handle = self._open_handle("SrvSend")
        data_b = _data(data)
        rc = self._lib.SrvSend(handle, data_b, len(data_b))
        if rc != 0:
            raise error_for(rc, "SrvSend")

    def receive(self, count: int) -> bytes:
        """Up to ``count`` raw bytes, as many as arrive within the port's
        timeout (no lock taken)."""
        handle = self._open_handle("SrvReceive")
        _check_int("count", count, 0, _UINT32_MAX)
        buffer = ctypes.create_string_buffer(count)
        received = ctypes.c_uint32()
        rc = self._lib.SrvReceive(handle, buffer, count, ctypes.byref(received))
        if rc != 0:
            raise error_for(rc, "SrvReceive")
        return buffer.raw[: received.value]

    def burst(
        self,
        header: Field,
        prefix: Field,
        block_length: int,
        blocks: int | None = None,
        data: Data = b"",
    ) -> Generator[bytes, None, None]:
        """Sends one request and yields the data of ``blocks`` blocks of
        ``block_length`` bytes (without limit for ``None``, for devices that
        stream until told to stop).

        The burst holds the port lock, unless this thread already holds it
        in a :meth:`lock` block. However the loop ends (exhausted, ``break``,
        an exception), the burst is ended with EOT and the lock given back
        once the iterator is closed: at once when a ``for`` loop drops it,
        or by its ``close()`` (or :meth:`close` of the port) if you keep a
        reference. ``SrvBurstStop`` waits for the device to stop after its
        EOT and drops what it sent meanwhile, so the next request never
        reads those blocks as its own.
        """
        handle = self._open_handle("SrvBurstStart")
        header_b = _field("header", header)
        prefix_b = _field("prefix", prefix)
        data_b = _data(data)
        # The library would refuse a block of 2**32 bytes only after the
        # request went out; refused here, nothing is sent.
        _check_int("block_length", block_length, 0, _UINT32_MAX - 1)
        if blocks is not None:
            _check_int("blocks", blocks, 0, None)
        run = self._burst(handle, header_b, prefix_b, data_b, block_length, blocks)
        self._bursts.add(run)
        return run

    def _burst(
        self, handle: int, header: bytes, prefix: bytes, data: bytes, block_length: int,
        blocks: int | None,
    ) -> Generator[bytes, None, None]:
        lib = self._lib
        born = _forks
        hold = None
        if _holders.get(self._number) != threading.get_ident():
            hold = _Hold(self._number, handle, lib, "SrvBurstLock", "SrvBurstUnlock")
        try:
            if hold is not None:
                hold.take(None)
            try:
                # Once the request may have gone out, the device is told to
                # stop in every case, as after a failed exchange.
                rc = lib.SrvBurstStart(handle, header, prefix, data, len(data))
                if rc != 0:
                    raise error_for(rc, "SrvBurstStart")
                count = 0
                while blocks is None or count < blocks:
                    if _forks != born:
                        raise error_for(-3, "SrvBurstReceive")
                    block = ctypes.create_string_buffer(block_length)
                    rc = lib.SrvBurstReceive(handle, block, block_length)
                    if rc != 0:
                        raise error_for(rc, "SrvBurstReceive")
                    yield block.raw
                    count += 1
            except BaseException:
                # Left early or failed: the device is still told to stop
                # (not from a forked child: the line is the parent's).
                if _forks == born:
                    lib.SrvBurstStop(handle)
                raise
            rc = lib.SrvBurstStop(handle)
            if rc != 0:
                raise error_for(rc, "SrvBurstStop")
        finally:
            if hold is not None:
                hold.give_back()

    def _open_handle(self, function: str) -> int:
        handle = self._handle
        if handle is None:
            raise error_for(-3, function)
        return handle


class _Call:
    """A library call that takes something for this process (an open, the
    port lock), made so that no exception in the caller loses what it took.

    Python raises KeyboardInterrupt (and what other signal handlers raise) in
    the main thread only, at the first check after a ctypes call returns:
    before its result is stored, so what the call took would be left behind.
    In the main thread the call therefore runs on a thread of its own, which
    records what it took (``keep``) before the caller hears of it; the caller
    waits for it, interruptibly and at most its bound, and a caller that
    leaves first hands the call over: it then gives back what it takes
    (``undo``). Other threads get no such exceptions and make the call
    themselves, unless a bound needs it elsewhere.

    Once ``keep`` has run, what it recorded is the caller's to give back,
    also when an exception comes after it.
    """

    def __init__(
        self, call: Callable[[_Call], int], keep: Callable[[int], None],
        undo: Callable[[int], None],
    ) -> None:
        self._call = call
        self._keep = keep
        self._undo = undo
        # With a thread of its own: _mutex guards the flags below, and
        # _ending is held until the outcome is kept.
        self._mutex: threading.Lock | None = None
        self._ending: threading.Lock | None = None
        self._began = False
        self.finished = False  # the call ended and its outcome was kept
        self.left = False  # the caller stopped waiting; read by long calls
        self._result: int | None = None
        self._error: BaseException | None = None

    @property
    def handed_over(self) -> bool:
        """The caller left while the call ran: it owns its outcome."""
        return self.left and self._began

    def run(self, bound: float | None) -> int | None:
        """The call's result, or ``None`` when ``bound`` seconds passed first."""
        if bound is None and threading.current_thread() is not threading.main_thread():
            return self._here()
        mutex = self._mutex = threading.Lock()
        ending = self._ending = threading.Lock()
        ending.acquire()
        try:
            if not _helpers.submit(self._work):
                return self._here()  # no thread can be started (the interpreter is ending)
            # A plain lock's wait, unlike an Event's, is one call into C that
            # a signal interrupts.
            if not ending.acquire(timeout=-1 if bound is None else bound):
                with mutex:
                    if not self.finished:
                        self.left = True
                        return None
            return self._outcome()
        except BaseException:
            with mutex:
                if not self.finished:
                    self.left = True
            raise

    def _here(self) -> int:
        self._began = True
        rc = self._call(self)
        self._keep(rc)
        self.finished = True
        return rc

    def _outcome(self) -> int:
        if self._error is not None:
            raise self._error
        assert self._result is not None
        return self._result

    def _work(self) -> None:
        mutex, ending = self._mutex, self._ending
        assert mutex is not None and ending is not None
        with mutex:
            if self.left:
                return  # the caller left before the call began
            self._began = True
        try:
            rc = self._call(self)
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            rc = None
            error: BaseException | None = e
        else:
            error = None
        with mutex:
            if not self.left:
                if error is None:
                    try:
                        self._keep(rc)  # type: ignore[arg-type]
                        self._result = rc
                    except BaseException as e:  # noqa: BLE001 - handed to the caller
                        error = e
                self._error = error
                self.finished = True
                ending.release()
                return
        if rc is not None:
            self._undo(rc)


class _Helpers:
    """The threads that make the calls of _Call, kept for later calls: a new
    thread for each call would cost it about 100 us. A call whose caller left
    keeps its thread until it ends; another call then gets another thread.
    Idle threads end after a while, so that a program that has stopped using
    ports (and may fork) is left with no threads of ours."""

    _KEPT = 2  # idle threads kept
    _LINGER = 2.0  # seconds an idle thread waits for another call

    def __init__(self) -> None:
        self._jobs: queue.SimpleQueue[Callable[[], None]] = queue.SimpleQueue()
        self._mutex = threading.Lock()
        self._idle = 0

    def submit(self, job: Callable[[], None]) -> bool:
        """Runs ``job`` on one of the threads; False when none can be started."""
        with self._mutex:
            start = self._idle == 0
            if not start:
                self._idle -= 1
        if start and not self._start():
            return False
        self._jobs.put(job)
        return True

    def _start(self) -> bool:
        thread = threading.Thread(target=self._serve, name="mirdaflux call", daemon=True)
        # The thread blocks the signals that a process gets from outside
        # (Ctrl-C, kill), so that they reach the caller's thread and end its
        # wait at once.
        before = signal.pthread_sigmask(signal.SIG_BLOCK, ())
        try:
            signal.pthread_sigmask(signal.SIG_BLOCK, _OUTSIDE_SIGNALS)
            thread.start()
        except RuntimeError:
            return False
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, before)
        return True

    def _serve(self) -> None:
        job = self._jobs.get()
        while True:
            job()
            with self._mutex:
                if self._idle >= self._KEPT:
                    return
                self._idle += 1
            while True:
                try:
                    job = self._jobs.get(timeout=self._LINGER)
                    break
                except queue.Empty:
                    with self._mutex:
                        # With none idle, a submit has counted on this
                        # thread, and its job is on the way.
                        if self._idle > 0:
                            self._idle -= 1
                            return


_helpers = _Helpers()


class _Use:
    """One open of a port in this process, counted under its device until it
    is closed (or, for an open that failed, at once)."""

    def __init__(self, number: int) -> None:
        self._number = number  # 0: not counted
        self._born = _forks
        self._released = False

    @classmethod
    def claim(cls, port: Port, device: str | None) -> _Use:
        """Counts an open of ``port`` (as its ``_use``); with ``device``,
        after setting ``KESTRILON_PORT<N>`` to it, unless that would change
        what this process uses (:class:`ValueError`)."""
        number = port._number
        if not 1 <= number <= 10:
            port._use = cls(0)  # the library refuses the number
            return port._use
        name = _device.env_name(number)
        with _state:
            use = _uses.get(number)
            current = os.environ.get(name) or None
            if device is not None:
                if use is not None and not _device.same(use[0], device):
                    raise ValueError(
                        f"port {number} is already open in this process on {use[0]}; "
                        f"device={device!r} would not apply (an open joins the device that is "
                        "open): close the port first"
                    )
                if (current is not None and not _device.same(current, device)
                        and _devices_set.get(number) != current):
                    raise ValueError(
                        f"{name} is {current!r} in this process's environment; device={device!r} "
                        f"would change it: unset {name}, or leave device out to use it"
                    )
                if current != device:
                    os.environ[name] = device
                    _devices_set[number] = device
            if use is None:
                _uses[number] = (device or current or _device.default_device(number), 1)
            else:
                _uses[number] = (use[0], use[1] + 1)
            port._use = cls(number)
            return port._use

    def release(self) -> None:
        """Stops counting this open; later calls do nothing."""
        with _state:
            if self._released or self._number == 0 or self._born != _forks:
                return
            self._released = True
            use = _uses.get(self._number)
            if use is None:
                return
            if use[1] > 1:
                _uses[self._number] = (use[0], use[1] - 1)
            else:
                del _uses[self._number]


class _Hold:
    """The port lock taken for a lock() block or a burst, given back once."""

    def __init__(self, number: int, handle: int, lib: ctypes.CDLL, take: str, give: str) -> None:
        self._number = number
        self._handle = handle
        self._take_name = take
        self._take = getattr(lib, take)
        self._give = getattr(lib, give)
        self._born = _forks
        self._held = False

    def take(self, timeout: float | None) -> None:
        """Waits for the lock: one step of the port's timeout with
        ``timeout=None``, else steps until ``timeout`` seconds have passed."""
        number, handle, take = self._number, self._handle, self._take
        ident = threading.get_ident()

        def call(c: _Call) -> int:
            deadline = None if timeout is None else time.monotonic() + timeout
            while True:
                started = time.monotonic()
                rc = take(handle)
                if rc != -5 or deadline is None or c.left:
                    return rc
                now = time.monotonic()
                if now >= deadline:
                    return rc
                # A port timeout of 0 gives up at once: no busy loop meanwhile.
                if now - started < 0.01:
                    time.sleep(min(0.01, deadline - now))

        def keep(rc: int) -> None:
            if rc == 0:
                _holders[number] = ident
                self._held = True

        def undo(rc: int) -> None:
            if rc == 0:
                self._give(handle)

        rc = _Call(call, keep, undo).run(None)
        if rc != 0:
            raise error_for(rc, self._take_name)

    def give_back(self) -> int | None:
        """The result of giving the lock back; ``None`` when not held here."""
        if not self._held:
            return None
        self._held = False
        if self._born != _forks:
            return None  # the parent's lock
        try:
            return self._give(self._handle)
        finally:
            _holders.pop(self._number, None)


class _LockBlock:
    """What :meth:`Port.lock` returns: the lock for one ``with`` block."""

    def __init__(self, port: Port, timeout: float | None) -> None:
        self._port = port
        self._timeout = timeout
        self._hold: _Hold | None = None

    def __enter__(self) -> None:
        port = self._port
        handle = port._open_handle("SrvLock")
        _refuse_own_lock(port._number, "lock()")
        hold = _Hold(port._number, handle, port._lib, "SrvLock", "SrvUnlock")
        self._hold = hold
        try:
            hold.take(self._timeout)
        except BaseException:
            hold.give_back()
            raise

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        hold, self._hold = self._hold, None
        rc = hold.give_back() if hold is not None else None
        if rc and exc_type is None:
            raise error_for(rc, "SrvUnlock")


def _open_bound(open_timeout: float | None, timeout_ms: int) -> float | None:
    if open_timeout is None:
        if timeout_ms == _WAIT_FOREVER:
            return None
        return max(timeout_ms / 1000, _LEAST_OPEN_WAIT)
    if isinstance(open_timeout, bool) or not isinstance(open_timeout, (int, float)):
        raise TypeError(f"open_timeout must be a number of seconds, not {type(open_timeout).__name__}")
    if math.isnan(open_timeout) or open_timeout < 0:
        raise ValueError(f"open_timeout {open_timeout} is out of range")
    return None if math.isinf(open_timeout) else float(open_timeout)


def _gave_up(number: int, bound: float | None) -> str:
    """Why an open that ran past its bound had not ended, as far as can be
    told from here."""
    text = f"port {number} did not open within {bound:g} s"
    if _holders.get(number) is not None:
        return text + ": another thread of this process holds its lock"
    users = _shared.port_users(number, loaded_namespace())
    if users is None:
        return text + " (which processes have it open cannot be read)"
    if not users:
        return text + (
            ": no other process has it open, so the device's open (or an earlier open of the "
            "port in this process that gave up) had not ended"
        )
    names = ", ".join(_shared.process_text(pid) for pid in users)
    return text + f": it waits for the port lock, held by {'one of ' if len(users) > 1 else ''}{names}"


def _refuse_own_lock(number: int, what: str) -> None:
    if _holders.get(number) == threading.get_ident():
        raise RuntimeError(
            f"{what} on port {number} in the thread that holds its lock would wait for that "
            "lock; leave the lock() block or end the burst first"
        )


def _check_int(name: str, value: object, low: int, high: int | None) -> None:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < low or (high is not None and value > high):
        raise ValueError(f"{name} {value} is out of range")


def _ascii(name: str, value: str) -> bytes:
    try:
        return value.encode("ascii")
    except UnicodeEncodeError:
        raise ValueError(f"{name} must be ASCII, not {value!r}") from None


def _field(name: str, value: Field) -> bytes:
    if isinstance(value, str):
        value = _ascii(name, value)
    elif not isinstance(value, bytes):
        raise TypeError(f"{name} must be bytes or str, not {type(value).__name__}")
    if len(value) != 2:
        raise ValueError(f"{name} must be two characters, not {value!r}")
    return value


def _station(value: Station) -> bytes:
    if isinstance(value, int) and not isinstance(value, bool):
        if not 0 <= value <= 255:
            raise ValueError(f"station {value} is not a byte")
        return bytes((value,))
    if isinstance(value, str):
        value = _ascii("station", value)
    elif not isinstance(value, bytes):
        raise TypeError(f"station must be bytes, str or int, not {type(value).__name__}")
    if len(value) != 1:
        raise ValueError(f"station must be one byte, not {value!r}")
    return value


def _data(value: Data) -> bytes:
    if isinstance(value, bytes):
        return value
    if isinstance(value, str):
        return _ascii("data", value)
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"data must be bytes-like or str, not {type(value).__name__}")


def _reply_buffer(length: int) -> ctypes.Array[ctypes.c_char] | None:
    # None (a null pointer) for a length no frame can carry: the library
    # then answers SRV_E_REQUEST without writing.
    return ctypes.create_string_buffer(length) if length <= _REPLY_MAX else None
