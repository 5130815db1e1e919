"""Mirdaflux from Python: shared serial ports and framed request/response
exchanges, through ctypes over the ``libmirdaflux`` shared library.

::

    import mirdaflux

    with mirdaflux.Port(1, baud=9600, timeout_ms=500) as port:
        reply = port.transact("05", "0A", b"hello", reply_length=5)
        print(reply.status, reply.data)

The library is loaded on first use: the file named by ``MIRDAFLUX_LIBRARY``,
else ``libmirdaflux.so.0`` through the system loader. Threads of one process
may share a :class:`Port`; ctypes releases the GIL during each library call.

The environment: ``KESTRILON_PORT<N>`` names the device of port N for the
stand-in serial library (a path such as ``/dev/ttyUSB0``, or
``tcp://HOST:PORT``, ``socket://HOST:PORT``, ``rfc2217://HOST:PORT``; by
default ``/dev/ttyS<N-1>``), and ``Port(N, device=...)`` sets it for this
process. ``MIRDAFLUX_NAMESPACE``, read as the library loads, gives a group
of programs ports and locks of their own.
"""

from ._library import SONAME, library_path, load_library
from ._version import __version__
from .errors import (
    RESULT_NAMES,
    ArgumentError,
    DeviceStatusError,
    HandleError,
    LibraryNotFoundError,
    LineError,
    MirdafluxError,
    OpenError,
    ReplyError,
    RequestError,
    error_for,
)
from .port import Port, Reply
from . import sim

from . import errors as _errors

__all__ = [
    "__version__",
    "SONAME",
    "Port",
    "Reply",
    *_errors.__all__,
    "library_path",
    "load_library",
    "sim",
]
