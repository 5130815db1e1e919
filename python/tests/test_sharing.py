"""One port shared by Python processes and by threads of one process."""

from __future__ import annotations

import os
import signal
import sys
import threading
import time

import pytest

import mirdaflux
from conftest import descriptors_of, lock_waiters, wait_for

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


# Forks in the block of the lock that the forking thread holds: the child's
# thread has the holder's thread id.
FORK_IN_A_LOCK_BLOCK = """
import os, mirdaflux

def child():
    try:
        mirdaflux.Port(1, open_timeout=0.2)
    except mirdaflux.LineError as e:
        print(f"the lock is still the parent's, held by pid {os.getppid()}:",
              f"pid {os.getppid()} (" in str(e), flush=True)
    os.write(write, b"x")
    with mirdaflux.Port(1, timeout_ms=60000) as port:
        print(port.transact("05", "0A", "child", 5).data, flush=True)
        with port.lock():
            pass
    print("the child's own port works", flush=True)

read, write = os.pipe()
port = mirdaflux.Port(1, timeout_ms=60000)
with port.lock():
    pid = os.fork()
    if pid == 0:
        # The parent's port is not open here, and leaving its block gives
        # nothing back.
        try:
            port.transact("05", "0A", b"x", 1)
        except mirdaflux.HandleError:
            print("the inherited port is closed", flush=True)
        port.close()
    else:
        os.close(write)
        os.read(read, 1)
if pid == 0:
    try:
        child()
    finally:
        os._exit(0)
print("child exit status", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
print(port.transact("05", "0A", "parent", 6).data, flush=True)
port.close()
"""


# The child of a fork that the holder thread makes starts threads of its own,
# which ThreadSanitizer cannot run after a fork of a process with threads.
@pytest.mark.skipif(os.environ.get("MIRDAFLUX_TEST_TSAN") == "1",
                    reason="ThreadSanitizer cannot run threads in the child of a threaded fork")
def test_a_child_forked_by_the_holder_starts_without_its_ports_and_locks(device, child):
    device()
    forking = child(FORK_IN_A_LOCK_BLOCK)
    for line in ("the inherited port is closed",
                 f"the lock is still the parent's, held by pid {forking.process.pid}: True",
                 "b'child'", "the child's own port works", "child exit status 0", "b'parent'"):
        forking.expect(line)
    assert forking.end() == 0


HOLD_THEN_LOCK_AGAIN = """
import sys, mirdaflux
with mirdaflux.Port(1) as port:
    with port.lock():
        print("locked", flush=True)
        sys.stdin.readline()
    print("released", flush=True)
    try:
        with port.lock(timeout=10):
            print("locked again", flush=True)
    except mirdaflux.LineError as e:
        print(e, flush=True)
    sys.stdin.readline()
"""

WAIT_AND_BE_INTERRUPTED = """
import sys, mirdaflux
what = sys.argv[1]
port = None if what == "open" else mirdaflux.Port(1, timeout_ms=60000)
print("ready", flush=True)
sys.stdin.readline()
try:
    if what == "lock":
        with port.lock():
            print("in the block", flush=True)
    elif what == "burst":
        for block in port.burst("07", "00", 8, 1):
            print("a block", flush=True)
    elif what == "close":
        port.close()
        print("closed", flush=True)
    else:
        mirdaflux.Port(1, timeout_ms=None).close()
        print("opened", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
sys.stdin.readline()
again = port if what in ("lock", "burst") else mirdaflux.Port(1)
with again.lock(timeout=10):
    print("locked again", flush=True)
sys.stdin.readline()
"""


@pytest.mark.parametrize("what", ["lock", "burst", "open", "close"])
def test_ctrl_c_during_a_wait_that_then_succeeds_leaves_nothing_taken(device, child, what):
    sim = device("07 00 burst=1,8")
    waiter = child(WAIT_AND_BE_INTERRUPTED, what)
    waiter.expect("ready")
    holder = child(HOLD_THEN_LOCK_AGAIN)
    holder.expect("locked")
    waiter.say()
    wait_for(lambda: waiter.process.pid in lock_waiters(1), "the waiter waits for the lock")
    os.kill(waiter.process.pid, signal.SIGINT)
    holder.say()  # the wait the signal came in would now succeed
    waiter.expect("interrupted")
    holder.expect("released")
    # Nothing that the interrupted call took stays taken: the lock goes to
    # the next process, and an open made after all is closed again, as is
    # a port whose close was interrupted.
    holder.expect("locked again")
    if what in ("open", "close"):
        wait_for(lambda: not descriptors_of(waiter.process.pid, sim.path),
                 "the port's descriptor is closed", timeout=10)
    waiter.say()
    waiter.expect("locked again")
    holder.say()
    waiter.say()
    assert holder.end() == 0 and waiter.end() == 0


def test_an_open_gives_up_at_its_bound_and_names_the_holder(device, child):
    sim = device()
    holder = child(HOLD_LOCK, "1")
    holder.expect("locked")
    outcome: list[BaseException] = []

    def open_port() -> None:
        try:
            mirdaflux.Port(1, timeout_ms=300)
        except BaseException as e:  # noqa: BLE001 - looked at below
            outcome.append(e)

    started = time.monotonic()
    opener = threading.Thread(target=open_port)
    opener.start()
    opener.join(60)
    waited = time.monotonic() - started
    if opener.is_alive():
        holder.say()
        opener.join(60)
        raise AssertionError("the open did not give up while another process held the lock")
    [error] = outcome
    assert isinstance(error, mirdaflux.LineError)
    assert (error.code, error.function) == (-5, "SrvOpen")
    # A timeout below 1 s is stretched to the least time a connection gets.
    assert waited >= 1.0
    pid = holder.process.pid
    assert f"held by pid {pid} ({sys.executable} -c" in str(error)

    # The open that was given up on goes on, and closes the port once it has
    # it; the lock is free for the next open, however short its timeout.
    holder.say()
    holder.expect("released")
    wait_for(lambda: not descriptors_of(os.getpid(), sim.path),
             "the given up open's descriptor is closed")
    with mirdaflux.Port(1, timeout_ms=0) as port, port.lock(timeout=60):
        pass
    holder.say()
    assert holder.end() == 0
