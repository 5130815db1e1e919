"""The device a port is opened on: a path or a serial device server's address,
as the stand-in serial library reads it from ``KESTRILON_PORT<N>``, and
whether an open port's handle reaches it."""

from __future__ import annotations

import ipaddress
import os
import socket
import stat
import threading
from dataclasses import dataclass

ENV_PORT = "KESTRILON_PORT{}"
_SCHEMES = ("tcp://", "socket://", "rfc2217://")
# How long a name is looked up for: a name server that does not answer holds
# a lookup for 30 s and more.
LOOKUP_BOUND = 2.0


def env_name(number: int) -> str:
    return ENV_PORT.format(number)


def default_device(number: int) -> str:
    """Where the stand-in serial library opens port ``number`` when
    ``KESTRILON_PORT<N>`` is not set."""
    return f"/dev/ttyS{number - 1}"


def same(a: str, b: str) -> bool:
    """Whether device names ``a`` and ``b`` name one device: the same text,
    or paths to the same file."""
    if a == b:
        return True
    if any(a.startswith(s) or b.startswith(s) for s in _SCHEMES):
        return False
    return os.path.realpath(a) == os.path.realpath(b)


@dataclass(frozen=True)
class Address:
    host: str  # a name, or an IP address without brackets
    port: int


def parse(device: object) -> tuple[str, Address | None]:
    """``device`` as the text to put in the environment and, for a network
    address, its host and port. Refuses what the serial library could never
    open with :class:`ValueError` (or :class:`TypeError`)."""
    if isinstance(device, os.PathLike):
        device = os.fspath(device)
    if isinstance(device, bytes):
        device = os.fsdecode(device)
    if not isinstance(device, str):
        raise TypeError(f"device must be a path or an address, not {type(device).__name__}")
    if not device or "\0" in device:
        raise ValueError(f"device {device!r} is not a path or an address")
    scheme = next((s for s in _SCHEMES if device.startswith(s)), None)
    if scheme is None:
        return device, None
    return device, _address(device, device[len(scheme):])


def _address(device: str, rest: str) -> Address:
    form = f"device {device!r} is not an address of the form tcp://HOST:PORT or rfc2217://HOST:PORT"
    if rest.startswith("["):
        host, bracket, after = rest[1:].partition("]")
        if not bracket or not after.startswith(":"):
            raise ValueError(form)
        port = after[1:]
    else:
        host, colon, port = rest.partition(":")
        if not colon:
            raise ValueError(form)
    if not host or len(host) >= 256 or any(c in "/?@[]" or c <= " " for c in host):
        raise ValueError(form)
    if not port.isascii() or not port.isdigit() or len(port) > 5 or not 1 <= int(port) <= 65535:
        raise ValueError(form)
    return Address(host, int(port))


def reaches(handle: int, device: str, address: Address | None) -> bool | None:
    """Whether the port handle ``handle`` of this process (a descriptor)
    reaches ``device``: a process that joins a port other processes have
    open copies their handle, whatever device it names. ``None`` when a name
    did not resolve within :data:`LOOKUP_BOUND`."""
    try:
        have = os.fstat(handle)
    except OSError:
        return False
    if address is None:
        try:
            want = os.stat(device)
        except OSError:
            return False
        if stat.S_ISCHR(have.st_mode) and stat.S_ISCHR(want.st_mode):
            return have.st_rdev == want.st_rdev
        return (have.st_dev, have.st_ino) == (want.st_dev, want.st_ino)
    if not stat.S_ISSOCK(have.st_mode):
        return False
    try:
        with socket.socket(fileno=os.dup(handle)) as s:
            peer = s.getpeername()
    except OSError:
        return False
    if not isinstance(peer, tuple):
        return False
    found = _resolve(address)
    if found is None:
        return None
    peer_ip, peer_port = ipaddress.ip_address(peer[0].partition("%")[0]), peer[1]
    return any(ip == peer_ip and port == peer_port for ip, port in found)


def _resolve(address: Address) -> list[tuple[ipaddress.IPv4Address | ipaddress.IPv6Address, int]] | None:
    # The lookup cannot be cut short: it ends on a thread of its own.
    result: list[list[tuple[object, ...]] | None] = []

    def look_up() -> None:
        try:
            infos = socket.getaddrinfo(address.host, address.port, type=socket.SOCK_STREAM)
        except OSError:
            result.append(None)
            return
        result.append([info[4] for info in infos])

    thread = threading.Thread(target=look_up, name="mirdaflux lookup", daemon=True)
    thread.start()
    thread.join(LOOKUP_BOUND)
    if not result or result[0] is None:
        return None
    found = []
    for sockaddr in result[0]:
        try:
            found.append((ipaddress.ip_address(str(sockaddr[0]).partition("%")[0]), int(sockaddr[1])))
        except ValueError:
            continue
    return found
