"""Finding and loading the shared library, and the prototypes of its calls."""

from __future__ import annotations

import ctypes
import os
import threading
from ctypes import POINTER, c_char_p, c_int32, c_uint8, c_uint32

from .errors import LibraryNotFoundError

#: The library's name for the system loader; the number is the version of
#: its binary interface (the build writes it here).
SONAME = "libmirdaflux.so.0"
ENV_LIBRARY = "MIRDAFLUX_LIBRARY"
ENV_NAMESPACE = "MIRDAFLUX_NAMESPACE"

# Buffers are passed as c_char_p: ctypes hands bytes and string buffers over
# without a copy. Every call releases the GIL for its whole duration.
_PROTOTYPES: dict[str, list[type]] = {
    "SrvOpen": [c_int32, c_int32, c_int32, c_int32, c_int32, c_uint32, POINTER(c_uint32)],
    "SrvClose": [c_uint32],
    "SrvSendReceive": [c_uint32, c_char_p, c_char_p, c_char_p, c_uint32, c_char_p, c_uint32],
    "SrvSendReceiveStNo": [
        c_uint32, c_char_p, c_char_p, c_char_p, c_char_p, c_uint32,
        POINTER(c_uint8), c_char_p, c_uint32,
    ],
    "SrvLock": [c_uint32],
    "SrvUnlock": [c_uint32],
    "SrvBurstLock": [c_uint32],
    "SrvBurstUnlock": [c_uint32],
    "SrvSend": [c_uint32, c_char_p, c_uint32],
    "SrvReceive": [c_uint32, c_char_p, c_uint32, POINTER(c_uint32)],
    "SrvBurstStart": [c_uint32, c_char_p, c_char_p, c_char_p, c_uint32],
    "SrvBurstReceive": [c_uint32, c_char_p, c_uint32],
    "SrvBurstStop": [c_uint32],
}

_lock = threading.Lock()
_library: ctypes.CDLL | None = None
# MIRDAFLUX_NAMESPACE as the library read it, once, when it was loaded.
_namespace: str | None = None


def load_library() -> ctypes.CDLL:
    """The library, loaded on first use.

    ``MIRDAFLUX_LIBRARY`` names the file to load. Without it the system
    loader looks for ``libmirdaflux.so.0`` (installed libraries,
    ``LD_LIBRARY_PATH``). A library that cannot be loaded the named way
    raises :class:`LibraryNotFoundError`; a named file is never replaced by
    another one silently.

    The library reads ``MIRDAFLUX_NAMESPACE`` as it loads: set it before the
    first port is opened to give a group of programs ports and locks of
    their own, apart from all others.
    """
    global _library, _namespace
    with _lock:
        if _library is None:
            namespace = os.environ.get(ENV_NAMESPACE)
            _library = _declare(_open())
            _namespace = namespace
        return _library


def loaded_namespace() -> str | None:
    """``MIRDAFLUX_NAMESPACE`` as it was when the library was loaded."""
    return _namespace


def _after_fork() -> None:
    # A load under way in another thread of the parent left the lock taken.
    global _lock
    _lock = threading.Lock()


os.register_at_fork(after_in_child=_after_fork)


def _open() -> ctypes.CDLL:
    path = os.environ.get(ENV_LIBRARY)
    if path:
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            raise LibraryNotFoundError(
                f"cannot load the Mirdaflux library named by {ENV_LIBRARY}={path!r}: {e}. "
                f"Point {ENV_LIBRARY} at libmirdaflux.so, or unset it to use {SONAME} "
                "from the system loader."
            ) from e
    try:
        return ctypes.CDLL(SONAME)
    except OSError as e:
        raise LibraryNotFoundError(
            f"cannot load the Mirdaflux library: {ENV_LIBRARY} is not set and the system "
            f"loader did not find {SONAME} ({e}). Set {ENV_LIBRARY} to the library's path, "
            f"or install the library where the loader finds it (or add its folder to "
            "LD_LIBRARY_PATH)."
        ) from e


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    for name, argtypes in _PROTOTYPES.items():
        try:
            function = getattr(lib, name)
        except AttributeError as e:
            raise LibraryNotFoundError(f"{lib._name} is not the Mirdaflux library: no {name}") from e
        function.argtypes = argtypes
        function.restype = c_int32
    return lib


class _DlInfo(ctypes.Structure):
    _fields_ = [
        ("dli_fname", c_char_p),
        ("dli_fbase", ctypes.c_void_p),
        ("dli_sname", c_char_p),
        ("dli_saddr", ctypes.c_void_p),
    ]


def library_path() -> str:
    """The file the library was loaded from (loading it if need be)."""
    lib = load_library()
    try:
        dladdr = ctypes.CDLL(None).dladdr
        dladdr.argtypes = [ctypes.c_void_p, POINTER(_DlInfo)]
        info = _DlInfo()
        if dladdr(ctypes.cast(lib.SrvOpen, ctypes.c_void_p), ctypes.byref(info)) and info.dli_fname:
            return os.path.realpath(os.fsdecode(info.dli_fname))
    except AttributeError:
        pass
    return os.path.realpath(lib._name)
