"""The library's result codes as exceptions: one class for each family.

Every failing call raises a subclass of :class:`MirdafluxError` that carries
the result code, its name in ``mirdaflux.h`` and the library function that
returned it. Bad Python arguments (a header of three characters, a length
that does not fit 32 bits) raise :class:`TypeError` or :class:`ValueError`
before the library is called.
"""

from __future__ import annotations

__all__ = [
    "MirdafluxError",
    "ArgumentError",
    "OpenError",
    "HandleError",
    "ReplyError",
    "LineError",
    "DeviceStatusError",
    "RequestError",
    "LibraryNotFoundError",
    "RESULT_NAMES",
    "error_for",
]


class MirdafluxError(Exception):
    """A library call failed with result ``code`` (named ``name``) in ``function``."""

    code: int
    name: str
    function: str

    def __init__(self, code: int, name: str, function: str, meaning: str) -> None:
        super().__init__(f"{function}: {name} ({code}): {meaning}")
        self.code = code
        self.name = name
        self.function = function


class ArgumentError(MirdafluxError):
    """-1: an argument of SrvOpen is out of range, the device refused the
    line settings, or no handle could be copied from another process."""


class OpenError(MirdafluxError):
    """-2: the shared region is not available or the device did not open."""


class HandleError(MirdafluxError):
    """-3: the port is not open in this process (also after close())."""


class ReplyError(MirdafluxError):
    """-4: a reply or burst block was malformed, short, late or missing."""


class LineError(MirdafluxError):
    """-5: the port lock was not obtained in time, or a send or receive failed."""


class DeviceStatusError(MirdafluxError):
    """-6 to -15: the device answered with status 'B'..'F' or 'b'..'f'.

    ``status`` is that character.
    """

    status: str

    def __init__(self, code: int, name: str, function: str, meaning: str) -> None:
        super().__init__(code, name, function, meaning)
        self.status = _status_char(code)


class RequestError(MirdafluxError):
    """-16: a length too large for a frame, or a buffer the call needs is missing."""


class LibraryNotFoundError(OSError):
    """The shared library could not be loaded (see :func:`mirdaflux.load_library`)."""


def _status_char(code: int) -> str:
    if -10 <= code <= -6:
        return "BCDEF"[-6 - code]
    return "bcdef"[-11 - code]


_FAMILIES: dict[int, tuple[type[MirdafluxError], str, str]] = {
    -1: (ArgumentError, "SRV_E_ARGUMENT", "bad argument, settings refused, or no handle could be copied"),
    -2: (OpenError, "SRV_E_OPEN", "shared region missing, or the device did not open"),
    -3: (HandleError, "SRV_E_HANDLE", "not an open port of this process"),
    -4: (ReplyError, "SRV_E_REPLY", "malformed, short or missing reply or burst block"),
    -5: (LineError, "SRV_E_LINE", "lock not obtained in time, or send/receive failed"),
    -16: (RequestError, "SRV_E_REQUEST", "a length too large for a frame, or a missing buffer"),
}
for _code in range(-6, -16, -1):
    _char = _status_char(_code)
    _name = f"SRV_E_STATUS_{_char}" if _char.isupper() else f"SRV_E_STATUS_LOWER_{_char.upper()}"
    _FAMILIES[_code] = (DeviceStatusError, _name, f"the device answered with status '{_char}'")
del _code, _char, _name

#: Every result code's name, the two successes included.
RESULT_NAMES: dict[int, str] = {0: "SRV_OK", 1: "SRV_OK_LOWER"}
RESULT_NAMES.update({code: family[1] for code, family in _FAMILIES.items()})


def error_for(code: int, function: str, detail: str | None = None) -> MirdafluxError:
    """The exception for a failing result ``code`` returned by ``function``;
    ``detail``, when given, says what happened in place of the code's
    general meaning."""
    family = _FAMILIES.get(code)
    if family is None:
        return MirdafluxError(
            code, "unknown", function, detail or "a result code this package does not know"
        )
    cls, name, meaning = family
    return cls(code, name, function, detail or meaning)
