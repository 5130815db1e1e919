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
