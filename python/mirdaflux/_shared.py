"""Who else has a port open, for the messages of an open that gave up: the
processes named in the library's slot region, and their command lines.

The slot region is the fixed layout that every process of the library shares
(``SharedMomoryForMirdaflux``, 20480 bytes): for each port 1 to 10, 256
handle slots, then for each port 256 owner slots holding the process id that
stored the handle slot of the same number, all 32-bit little-endian values;
a handle slot of 0 is free. It is only read here, through a descriptor of
its own; the library's locks on the file are open file description locks,
which this does not touch.
"""

from __future__ import annotations

import os
import stat
import struct

REGION_NAME = "SharedMomoryForMirdaflux"
ENV_NAMESPACE = "MIRDAFLUX_NAMESPACE"
_REGION_SIZE = 20480
_SLOTS = 256
_PORTS = 10
_LONGEST_COMMAND = 200


def region_path(namespace: str | None) -> str:
    """The region's file for this user and ``namespace`` (the value that
    ``MIRDAFLUX_NAMESPACE`` had when the library was loaded)."""
    prefix = f"/dev/shm/u{os.geteuid()}."
    return prefix + (f"{namespace}.{REGION_NAME}" if namespace is not None else REGION_NAME)


def port_users(number: int, namespace: str | None) -> list[int] | None:
    """The ids of the live processes that have port ``number`` open, in slot
    order, this one left out; ``None`` when the region cannot be read."""
    if not 1 <= number <= _PORTS:
        return None
    try:
        fd = os.open(region_path(namespace), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        st = os.fstat(fd)
        # The library trusts only a file of this user of the region's size;
        # anything else is not the region it uses.
        if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid() or st.st_size != _REGION_SIZE:
            return None
        region = os.pread(fd, _REGION_SIZE, 0)
    except OSError:
        return None
    finally:
        os.close(fd)
    if len(region) != _REGION_SIZE:
        return None
    table = 4 * _SLOTS
    handles = struct.unpack_from(f"<{_SLOTS}I", region, (number - 1) * table)
    owners = struct.unpack_from(f"<{_SLOTS}I", region, (_PORTS + number - 1) * table)
    users: list[int] = []
    for handle, pid in zip(handles, owners):
        if handle != 0 and pid != 0 and pid != os.getpid() and pid not in users and _alive(pid):
            users.append(pid)
    return users


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass  # another user's process; it exists
    return True


def process_text(pid: int) -> str:
    """``pid 1234 (python3 hold.py)``: the command line where it can be read,
    else the command name, with control characters, backslashes and bytes
    beyond ASCII shown as ``\\xHH`` so that no name can steer a terminal."""
    command = b""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            command = b" ".join(f.read().rstrip(b"\0").split(b"\0"))
        if not command:
            with open(f"/proc/{pid}/comm", "rb") as f:
                command = f.read().rstrip(b"\n")
    except OSError:
        pass
    if not command:
        return f"pid {pid}"
    shown = "".join(
        chr(b) if 0x20 <= b < 0x7F and b != 0x5C else f"\\x{b:02x}" for b in command
    )
    if len(shown) > _LONGEST_COMMAND:
        shown = shown[: _LONGEST_COMMAND - 3] + "..."
    return f"pid {pid} ({shown})"
