"""One port shared by Python processes and by threads of one process."""

from __future__ import annotations

import os
import signal
import sys
import threading
import time

import pytest

import mirdaflux

HOLD_LOCK = """
import sys, mirdaflux
with mirdaflux.Port(int(sys.argv[1])) as port:
    with port.lock():
        print("locked", flush=True)
        sys.stdin.readline()
    print("released", flush=True)
    sys.stdin.readline()
"""


def test_lock_excludes_another_process(device, child):
    device()
    with mirdaflux.Port(1, timeout_ms=300) as port:
        holder = child(HOLD_LOCK, "1")
        holder.expect("locked")
        for call, function in ((lambda: port.transact("05", "0A", b"x", 1), "SrvSendReceive"),
                               (lambda: port.lock().__enter__(), "SrvLock")):
            with pytest.raises(mirdaflux.LineError) as caught:
                call()
            assert (caught.value.code, caught.value.function) == (-5, function)

        # A longer wait than the port's timeout ends when the holder lets go.
        def release_soon():
            holder.say()

        releaser = threading.Timer(0.5, release_soon)
        releaser.start()
        with port.lock(timeout=60):
            pass
        releaser.join()
        holder.expect("released")
        assert port.transact("05", "0A", b"ok", 2).data == b"ok"
        holder.say()
        assert holder.end() == 0


def test_lock_of_a_killed_process_is_taken_over(device, child):
    # A port of its own: the killed process stays counted among the port's
    # users, so later opens of the port by other processes would fail.
    device(port=10)
    with mirdaflux.Port(10, timeout_ms=300) as port:
        holder = child(HOLD_LOCK, "10")
        holder.expect("locked")
        os.kill(holder.process.pid, signal.SIGKILL)
        assert holder.end() == -signal.SIGKILL
        with port.lock(timeout=60):
            pass
        assert port.transact("05", "0A", b"ok", 2).data == b"ok"


def test_a_thread_waiting_in_the_library_lets_the_others_run(device, child):
    device()
    with mirdaflux.Port(1, timeout_ms=60000) as port:
        holder = child(HOLD_LOCK, "1")
        holder.expect("locked")
        replies: list[mirdaflux.Reply] = []
        waiter = threading.Thread(target=lambda: replies.append(port.transact("05", "0A", b"w", 1)))
        waiter.start()
        # Once the waiter is in transact(), this thread still runs and lets
        # the child release the lock. Were the GIL held during the call, it
        # would run only after the waiter had given up (LineError).
        _wait_until_in(waiter, "transact")
        holder.say()
        waiter.join(120)
        assert [r.data for r in replies] == [b"w"]
        holder.say()
        assert holder.end() == 0


def _wait_until_in(thread: threading.Thread, function: str) -> None:
    deadline = time.monotonic() + 60
    while True:
        frame = sys._current_frames().get(thread.ident or 0)
        if frame is not None and frame.f_code.co_name == function:
            return
        assert thread.is_alive() and time.monotonic() < deadline
        time.sleep(0.001)


def test_two_threads_share_one_port(device):
    device("07 00 burst=5,8")
    failures: list[BaseException] = []
    # A generous timeout: each thread waits while the other holds the lock.
    with mirdaflux.Port(1, timeout_ms=10000) as port:

        def transactions(tag: str, bursts: bool) -> None:
            try:
                for i in range(300):
                    data = f"{tag}{i:05d}".encode()
                    station = None if i % 2 else "1"
                    reply = port.transact("05", "0A", data, len(data), station=station)
                    assert reply.data == data and reply.status == "A"
                    if bursts and i % 10 == 0:
                        blocks = list(port.burst("07", "00", 8, 5))
                        assert len(blocks) == 5 and all(b.isdigit() for b in blocks)
            except BaseException as e:  # noqa: BLE001 - reported by the main thread
                failures.append(e)

        threads = [threading.Thread(target=transactions, args=("a", False)),
                   threading.Thread(target=transactions, args=("b", True))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(300)
        assert not any(thread.is_alive() for thread in threads)
    assert failures == []


def test_a_port_left_open_is_given_back_when_python_exits(device, child):
    # A port of its own: an ended process no longer counts, so the port opens
    # for others after it. Its exit does not wait for the port lock, which
    # another process holds meanwhile.
    device(port=2)
    left_open = child(
        "import mirdaflux\n"
        "port = mirdaflux.Port(2)\n"
        "assert port.transact('05', '0A', b'c', 1).data == b'c'\n"
        "print('done', flush=True)\n"
        "input()\n"
    )
    left_open.expect("done")
    with mirdaflux.Port(2) as port:
        with port.lock():
            left_open.say()
            assert left_open.end(timeout=10) == 0
        assert port.transact("05", "0A", b"ok", 2).data == b"ok"
