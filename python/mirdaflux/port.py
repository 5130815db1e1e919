"""A port of the library as a Python object."""

from __future__ import annotations

import contextlib
import ctypes
import threading
import time
import weakref
from collections.abc import Generator, Iterator
from dataclasses import dataclass
from typing import Union

from ._library import load_library
from .errors import error_for

__all__ = ["Port", "Reply"]

#: Two ASCII characters: ``b"05"`` or ``"05"``.
Field = Union[bytes, str]
#: One station byte: ``b"1"``, ``"1"`` or ``0x31``.
Station = Union[bytes, str, int]
BytesLike = Union[bytes, bytearray, memoryview]

_UINT32_MAX = 0xFFFFFFFF
_WAIT_FOREVER = 0xFFFFFFFF
_PARITY = {"none": 0, "odd": 1, "even": 2}
_STOP_BITS = {1: 0, 2: 2}
# The largest reply length that still leaves room for a frame's overhead (a
# reply with station adds 6 bytes). Beyond it the library refuses the call
# before touching any buffer, so none is allocated.
_REPLY_MAX = _UINT32_MAX - 6

# Port number -> the thread that holds its lock through this package, in a
# lock() block or a burst. Calls that would wait for that thread's own lock
# (for ever, in SrvOpen and SrvClose) raise RuntimeError instead.
_holders: dict[int, int] = {}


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
        _refuse_own_lock(number, "Port()")
        self._number = number
        self._timeout_ms = timeout_ms
        self._handle: int | None = None
        self._close_lock = threading.Lock()
        self._bursts: weakref.WeakSet[Generator[bytes, None, None]] = weakref.WeakSet()
        self._lib = load_library()
        handle = ctypes.c_uint32()
        rc = self._lib.SrvOpen(
            number, baud, data_bits, _PARITY[parity], _STOP_BITS[stop_bits], timeout_ms,
            ctypes.byref(handle),
        )
        if rc != 0:
            raise error_for(rc, "SrvOpen")
        self._handle = handle.value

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
        that is still suspended is ended first."""
        with self._close_lock:
            handle = self._handle
            if handle is None:
                return
            for burst in list(self._bursts):
                with contextlib.suppress(ValueError):  # running in another thread
                    burst.close()
            _refuse_own_lock(self._number, "close()")
            self._handle = None
            rc = self._lib.SrvClose(handle)
            if rc != 0:
                raise error_for(rc, "SrvClose")

    def transact(
        self,
        header: Field,
        prefix: Field,
        data: BytesLike = b"",
        reply_length: int = 0,
        station: Station | None = None,
    ) -> Reply:
        """One framed request and its reply of exactly ``reply_length`` data
        bytes, under the port lock, with the library's retries. With
        ``station`` the request carries that station byte."""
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
        """
        return self._lock(timeout)

    @contextlib.contextmanager
    def _lock(self, timeout: float | None) -> Iterator[None]:
        handle = self._open_handle("SrvLock")
        _refuse_own_lock(self._number, "lock()")
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            started = time.monotonic()
            rc = self._lib.SrvLock(handle)
            if rc == 0:
                break
            now = time.monotonic()
            if rc != -5 or deadline is None or now >= deadline:
                raise error_for(rc, "SrvLock")
            # A port timeout of 0 gives up at once: no busy loop meanwhile.
            if now - started < 0.01:
                time.sleep(min(0.01, deadline - now))
        _holders[self._number] = threading.get_ident()
        try:
            yield
        except BaseException:
            _holders.pop(self._number, None)
            self._lib.SrvUnlock(handle)
            raise
        _holders.pop(self._number, None)
        rc = self._lib.SrvUnlock(handle)
        if rc != 0:
            raise error_for(rc, "SrvUnlock")

    def send(self, data: BytesLike) -> None:
        """Sends raw bytes (no lock taken)."""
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
        data: BytesLike = b"",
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
        own_lock = _holders.get(self._number) != threading.get_ident()
        if own_lock:
            rc = lib.SrvBurstLock(handle)
            if rc != 0:
                raise error_for(rc, "SrvBurstLock")
            _holders[self._number] = threading.get_ident()
        try:
            rc = lib.SrvBurstStart(handle, header, prefix, data, len(data))
            if rc != 0:
                raise error_for(rc, "SrvBurstStart")
            try:
                count = 0
                while blocks is None or count < blocks:
                    block = ctypes.create_string_buffer(block_length)
                    rc = lib.SrvBurstReceive(handle, block, block_length)
                    if rc != 0:
                        raise error_for(rc, "SrvBurstReceive")
                    yield block.raw
                    count += 1
            except BaseException:
                # Left early or failed: the device is still told to stop.
                lib.SrvBurstStop(handle)
                raise
            rc = lib.SrvBurstStop(handle)
            if rc != 0:
                raise error_for(rc, "SrvBurstStop")
        finally:
            if own_lock:
                _holders.pop(self._number, None)
                lib.SrvBurstUnlock(handle)

    def _open_handle(self, function: str) -> int:
        handle = self._handle
        if handle is None:
            raise error_for(-3, function)
        return handle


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


def _data(value: BytesLike) -> bytes:
    if isinstance(value, bytes):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"data must be bytes-like, not {type(value).__name__}")


def _reply_buffer(length: int) -> ctypes.Array[ctypes.c_char] | None:
    # None (a null pointer) for a length no frame can carry: the library
    # then answers SRV_E_REQUEST without writing.
    return ctypes.create_string_buffer(length) if length <= _REPLY_MAX else None
