"""Transactions, errors, the lock and bursts against a simulated device."""

from __future__ import annotations

import os
import re
import threading

import pytest

import mirdaflux
from conftest import SOURCE_ROOT
from mirdaflux.sim import Simulator


@pytest.mark.parametrize(
    "rule, call, expected",
    [
        (None, dict(header="05", prefix="0A", data=b"hello", reply_length=5),
         mirdaflux.Reply(b"hello", "A")),
        (None, dict(header=b"05", prefix=b"0A", data=bytearray(b"xy"), reply_length=2),
         mirdaflux.Reply(b"xy", "A")),
        ("05 0A status=a", dict(header="05", prefix="0A", data=b"abc", reply_length=3),
         mirdaflux.Reply(b"abc", "a")),
        ("05 0B data=none", dict(header="05", prefix="0B", data=b"ignored"),
         mirdaflux.Reply(b"", "A")),
        ("05 0C data=text:fixed", dict(header="05", prefix="0C", reply_length=5),
         mirdaflux.Reply(b"fixed", "A")),
    ],
)
def test_transaction(device, rule, call, expected):
    device(*([rule] if rule else []))
    with mirdaflux.Port(1) as port:
        assert port.transact(**call) == expected


@pytest.mark.parametrize(
    "rule, station, expected",
    [
        (None, "7", mirdaflux.Reply(b"st", "A", b"7")),
        (None, 0x31, mirdaflux.Reply(b"st", "A", b"1")),
        # The reply's own station comes back, even when it is not the one asked.
        ("05 0A station=9", b"3", mirdaflux.Reply(b"st", "A", b"9")),
    ],
)
def test_transaction_with_station(device, rule, station, expected):
    device(*([rule] if rule else []))
    with mirdaflux.Port(1) as port:
        assert port.transact("05", "0A", b"st", 2, station=station) == expected


@pytest.mark.parametrize(
    "rule, cls, code, name, status",
    [
        ("05 0A error=B", mirdaflux.DeviceStatusError, -6, "SRV_E_STATUS_B", "B"),
        ("05 0A error=F", mirdaflux.DeviceStatusError, -10, "SRV_E_STATUS_F", "F"),
        ("05 0A error=c", mirdaflux.DeviceStatusError, -12, "SRV_E_STATUS_LOWER_C", "c"),
        ("05 0A silence", mirdaflux.ReplyError, -4, "SRV_E_REPLY", None),
        ("05 0A badsum", mirdaflux.ReplyError, -4, "SRV_E_REPLY", None),
        ("05 0A short=2", mirdaflux.ReplyError, -4, "SRV_E_REPLY", None),
    ],
)
def test_device_failures_raise_their_family(device, rule, cls, code, name, status):
    device(rule)
    with mirdaflux.Port(1, timeout_ms=200) as port:
        for station in (None, "1"):
            with pytest.raises(cls) as caught:
                port.transact("05", "0A", b"data", 4, station=station)
            e = caught.value
            assert (e.code, e.name) == (code, name)
            assert e.function == ("SrvSendReceive" if station is None else "SrvSendReceiveStNo")
            assert name in str(e)
            if status is not None:
                assert e.status == status
        # A request no rule spoils still goes through.
        assert port.transact("05", "0B", b"ok", 2).data == b"ok"


def test_open_failures_raise_their_family(device):
    device(port=1)
    for kwargs in (dict(number=11), dict(number=0), dict(number=1, baud=1234),
                   dict(number=1, data_bits=5)):
        with pytest.raises(mirdaflux.ArgumentError) as caught:
            mirdaflux.Port(**kwargs)
        assert (caught.value.code, caught.value.function) == (-1, "SrvOpen")
    os.environ["KESTRILON_PORT3"] = "/nonexistent/tty"
    try:
        with pytest.raises(mirdaflux.OpenError) as caught:
            mirdaflux.Port(3)
        assert (caught.value.code, caught.value.name) == (-2, "SRV_E_OPEN")
    finally:
        del os.environ["KESTRILON_PORT3"]


def test_closed_port_raises_handle_error_and_close_is_idempotent(device):
    device()
    port = mirdaflux.Port(1)
    port.close()
    port.close()
    assert port.closed and port.handle is None
    calls = [
        (lambda: port.transact("05", "0A"), "SrvSendReceive"),
        (lambda: port.transact("05", "0A", station="1"), "SrvSendReceiveStNo"),
        (lambda: port.send(b"x"), "SrvSend"),
        (lambda: port.receive(1), "SrvReceive"),
        (lambda: port.burst("07", "00", 4, 1), "SrvBurstStart"),
        (lambda: port.lock().__enter__(), "SrvLock"),
    ]
    for call, function in calls:
        with pytest.raises(mirdaflux.HandleError) as caught:
            call()
        assert (caught.value.code, caught.value.function) == (-3, function)


def test_lengths_no_frame_can_carry_raise_request_error(device):
    device()
    with mirdaflux.Port(1) as port:
        with pytest.raises(mirdaflux.RequestError) as caught:
            port.transact("05", "0A", reply_length=2**32 - 1)
        assert (caught.value.code, caught.value.function) == (-16, "SrvSendReceive")
        with pytest.raises(mirdaflux.RequestError) as caught:
            port.transact("05", "0A", reply_length=2**32 - 6, station="1")
        assert (caught.value.code, caught.value.function) == (-16, "SrvSendReceiveStNo")
        # A block of 2**32 bytes could only be refused after the request went
        # out: the package refuses it first.
        with pytest.raises(ValueError):
            port.burst("07", "00", 2**32 - 1, 1)
        # Nothing was left locked or half sent.
        assert port.transact("05", "0A", b"ok", 2).data == b"ok"


def test_lock_held_by_another_thread_raises_line_error(device):
    device()
    with mirdaflux.Port(1, timeout_ms=200) as port:
        held, release = threading.Event(), threading.Event()

        def holder():
            with port.lock():
                held.set()
                release.wait(60)

        thread = threading.Thread(target=holder)
        thread.start()
        try:
            assert held.wait(60)
            for call, function in ((lambda: port.transact("05", "0A"), "SrvSendReceive"),
                                   (lambda: port.lock().__enter__(), "SrvLock")):
                with pytest.raises(mirdaflux.LineError) as caught:
                    call()
                assert (caught.value.code, caught.value.function) == (-5, function)
        finally:
            release.set()
            thread.join(60)
        assert port.transact("05", "0A", b"ok", 2).data == b"ok"


@pytest.mark.parametrize(
    "call, exception",
    [
        (lambda: mirdaflux.Port(2**32 + 1), ValueError),  # would wrap to port 1 in C
        (lambda: mirdaflux.Port(1, parity="mark"), ValueError),
        (lambda: mirdaflux.Port(1, stop_bits=0), ValueError),
        (lambda: mirdaflux.Port(1, timeout_ms=-1), ValueError),
        (lambda: mirdaflux.Port(1, open_timeout=-0.5), ValueError),
        (lambda: mirdaflux.Port(1, open_timeout=float("nan")), ValueError),
        (lambda: mirdaflux.Port(1, open_timeout="1"), TypeError),  # type: ignore[arg-type]
        (lambda: mirdaflux.Port("1"), TypeError),  # type: ignore[arg-type]
    ],
)
def test_bad_python_arguments_are_refused_before_the_library(call, exception):
    with pytest.raises(exception):
        call()


def test_bad_fields_are_refused_before_anything_is_sent(device):
    device()
    with mirdaflux.Port(1) as port:
        for kwargs, exception in [
            (dict(header="050", prefix="0A"), ValueError),
            (dict(header="0", prefix="0A"), ValueError),
            (dict(header="0\u00e9", prefix="0A"), ValueError),
            (dict(header=5, prefix="0A"), TypeError),
            (dict(header="05", prefix="0A", data="t\u00e9xt"), ValueError),
            (dict(header="05", prefix="0A", data=5), TypeError),
            (dict(header="05", prefix="0A", reply_length=-1), ValueError),
            (dict(header="05", prefix="0A", reply_length=2**32), ValueError),
            (dict(header="05", prefix="0A", station="12"), ValueError),
            (dict(header="05", prefix="0A", station=256), ValueError),
        ]:
            with pytest.raises(exception):
                port.transact(**kwargs)
        assert port.transact("05", "0A", b"ok", 2).data == b"ok"


def test_result_names_match_the_header():
    with open(os.path.join(SOURCE_ROOT, "include", "mirdaflux.h")) as f:
        header = f.read()
    codes = {int(v): n for n, v in re.findall(r"\b(SRV_\w+) = (-?\d+)", header)}
    assert mirdaflux.RESULT_NAMES == codes
    for code, name in codes.items():
        if code < 0:
            e = mirdaflux.error_for(code, "SrvX")
            assert (e.code, e.name, e.function) == (code, name, "SrvX")
    assert type(mirdaflux.error_for(-99, "SrvX")) is mirdaflux.MirdafluxError


def test_raw_send_and_receive_under_the_lock(device):
    device()
    with mirdaflux.Port(1) as port:
        # A request frame by hand: SOH 05 STX 0A "hi" ETX and its checksum,
        # as the library builds it; the echo device answers with "hi".
        frame = _request(b"05", b"0A", b"hi")
        with port.lock():
            port.send(frame)
            reply = port.receive(7)
        assert reply[:4] == b"\x02Ahi" and len(reply) == 7
        assert port.receive(0) == b""


def _request(header: bytes, prefix: bytes, data: bytes) -> bytes:
    body = header + b"\x02" + prefix + data + b"\x03"
    total = sum(body) & 0xFF
    return b"\x01" + body + b"%02X" % total


def test_the_lock_is_not_reentrant_in_one_thread(device):
    device()
    with mirdaflux.Port(1) as port, mirdaflux.Port(1) as again:
        with port.lock():
            for call in (lambda: port.transact("05", "0A"), lambda: again.transact("05", "0A"),
                         lambda: port.lock().__enter__(), port.close, lambda: mirdaflux.Port(1)):
                with pytest.raises(RuntimeError):
                    call()
        assert not port.closed
        assert port.transact("05", "0A", b"ok", 2).data == b"ok"


def test_burst_yields_its_blocks(device):
    device("07 00 burst=5,8")
    with mirdaflux.Port(1) as port:
        blocks = list(port.burst("07", "00", 8, 5))
        assert len(blocks) == 5
        assert all(len(b) == 8 and b.isdigit() for b in blocks)
        # Inside a lock() block the burst uses the lock that is held.
        with port.lock():
            assert len(list(port.burst("07", "00", 8, 5))) == 5
        assert port.transact("05", "0A", b"ok", 2).data == b"ok"


@pytest.mark.parametrize("leave", ["break", "exception", "close"])
def test_burst_left_early_sends_eot_and_gives_the_lock_back(line, leave):
    # The test is the device here, so that it sees every byte the port sends.
    device = line(port=1)
    blocks = [b"%04d" % i for i in range(10)]
    seen: dict[str, bytes] = {}

    def serve():
        seen["request"] = device.read(9)
        device.write(b"".join(b"\x02" + block for block in blocks))
        seen["after"] = device.read(1)

    server = threading.Thread(target=serve)
    server.start()
    port = mirdaflux.Port(1)
    try:
        got = []
        if leave == "break":
            for block in port.burst("07", "00", 4, len(blocks)):
                got.append(block)
                if len(got) == 3:
                    break
        elif leave == "exception":
            with pytest.raises(KeyError):
                for block in port.burst("07", "00", 4, len(blocks)):
                    got.append(block)
                    if len(got) == 3:
                        raise KeyError(block)
        else:
            kept = port.burst("07", "00", 4, len(blocks))
            got = [next(kept) for _ in range(3)]
            port.close()  # would otherwise wait for the burst's lock for ever
            with pytest.raises(StopIteration):
                next(kept)
            with mirdaflux.Port(1) as again, again.lock(timeout=0):
                pass
        server.join(60)
        assert got == blocks[:3]
        assert seen == {"request": _request(b"07", b"00", b""), "after": b"\x04"}
        if not port.closed:
            with port.lock(timeout=0):
                # The blocks not used were dropped after the EOT, not left
                # for the next reader.
                assert port.receive(35) == b""
    finally:
        port.close()
        server.join(60)


def test_blocks_sent_after_an_early_end_are_not_the_next_bursts(line):
    # A device that streams until EOT may send more before it sees the EOT.
    device = line(port=1)
    rounds = 5
    requests = []

    def serve():
        for _ in range(rounds):
            requests.append(device.read(9))
            device.write(b"\x02" + b"0000" + b"\x02" + b"1111")
            assert device.read(1) == b"\x04"
            device.write(b"\x02late")
        requests.append(device.read(9))
        device.write(b"\x02last")

    server = threading.Thread(target=serve)
    server.start()
    try:
        with mirdaflux.Port(1) as port:
            firsts = []
            for _ in range(rounds):
                for block in port.burst("07", "00", 4):
                    firsts.append(block)
                    break
            firsts += list(port.burst("07", "00", 4, 1))
        assert firsts == [b"0000"] * rounds + [b"last"]
    finally:
        server.join(60)
    assert requests == [_request(b"07", b"00", b"")] * (rounds + 1)


def _unset(monkeypatch, name):
    # Set first, so that the variable is removed again after the test.
    monkeypatch.setenv(name, "")
    monkeypatch.delenv(name)


def _named(text):
    return Simulator(rules=[f"05 0B data=text:{text}", "07 00 burst=2,4"], quiet=True)


def test_device_names_the_line_for_this_process(monkeypatch):
    _unset(monkeypatch, "KESTRILON_PORT5")
    with _named("one") as one, _named("two") as two:
        with mirdaflux.Port(5, device=one) as port:
            assert os.environ["KESTRILON_PORT5"] == one
            assert port.transact("05", "0B", reply_length=3).data == b"one"
            # Text is data as its ASCII bytes, in every call that sends data.
            assert port.transact("05", "0A", "text", 4) == mirdaflux.Reply(b"text", "A")
            assert port.transact("05", "0A", "st", 2, station="1").data == b"st"
            assert [len(b) for b in port.burst("07", "00", 4, 2, data="go")] == [4, 4]
            with port.lock():
                port.send("\x04")
            # A further open here joins the port: on the same device, also by
            # another name of it, and never on another.
            with mirdaflux.Port(5, device=os.path.join("/dev", "..", one)):
                pass
            with pytest.raises(ValueError, match="already open in this process"):
                mirdaflux.Port(5, device=two)
        # Once closed, the port may go to another device: the variable was
        # set by an earlier device.
        with mirdaflux.Port(5, device=two) as port:
            assert port.transact("05", "0B", reply_length=3).data == b"two"
        # Set otherwise, the variable is not changed.
        monkeypatch.setenv("KESTRILON_PORT5", one)
        with pytest.raises(ValueError, match="KESTRILON_PORT5"):
            mirdaflux.Port(5, device=two)
        assert os.environ["KESTRILON_PORT5"] == one
        with mirdaflux.Port(5, device=one) as port:
            assert port.transact("05", "0B", reply_length=3).data == b"one"


OPEN_ON = """
import sys, mirdaflux
with mirdaflux.Port(6, device=sys.argv[1]):
    print("open", flush=True)
    sys.stdin.readline()
"""


@pytest.mark.parametrize(
    "theirs, ours, joins",
    [
        ("pty", "pty", True),
        ("pty", "link to pty", True),
        ("pty", "other pty", False),
        ("address", "address", True),
        ("address", "pty", False),
        ("pty", "address", False),
    ],
)
def test_device_of_a_port_that_other_processes_have_open(monkeypatch, tmp_path, child, theirs,
                                                         ours, joins):
    with _named("pty") as pty, _named("other") as other, \
            Simulator(rules=["05 0B data=text:net"], quiet=True,
                      args=["--listen", "127.0.0.1:0"]) as address:
        (tmp_path / "link").symlink_to(pty)
        devices = {"pty": pty, "other pty": other, "address": address,
                   "link to pty": str(tmp_path / "link")}
        _unset(monkeypatch, "KESTRILON_PORT6")
        holder = child(OPEN_ON, devices[theirs])
        holder.expect("open")
        if joins:
            with mirdaflux.Port(6, device=devices[ours]) as port:
                expected = b"net" if theirs == "address" else b"pty"
                assert port.transact("05", "0B", reply_length=3).data == expected
        else:
            with pytest.raises(mirdaflux.ArgumentError) as caught:
                mirdaflux.Port(6, device=devices[ours])
            assert (caught.value.code, caught.value.function) == (-1, "SrvOpen")
            assert f"on another device than {devices[ours]}" in str(caught.value)
        holder.say()
        assert holder.end() == 0


@pytest.mark.parametrize(
    "device, exception",
    [
        ("", ValueError),
        ("/dev/tty\0S0", ValueError),
        ("tcp://127.0.0.1", ValueError),
        ("tcp://127.0.0.1:0", ValueError),
        ("socket://127.0.0.1:65536", ValueError),
        ("rfc2217://[::1:2217", ValueError),
        ("tcp://a b:80", ValueError),
        ("tcp://[::1]:80/x", ValueError),
        (5, TypeError),
    ],
)
def test_devices_that_cannot_be_opened_are_refused_before_anything_changes(monkeypatch, device,
                                                                           exception):
    _unset(monkeypatch, "KESTRILON_PORT7")
    with pytest.raises(exception):
        mirdaflux.Port(7, device=device)
    assert "KESTRILON_PORT7" not in os.environ
