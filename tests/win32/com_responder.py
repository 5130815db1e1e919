#!/usr/bin/env python3
"""Serves Wine's COM ports from pseudo-terminals while a command runs.

Creates one pseudo-terminal per port, points the Wine prefix's device links
(dosdevices/com1, com2, ...) at their terminal sides, runs the command, and
answers on the far side until the command ends; then puts the links back and
exits with the command's status.

The device on every port is deterministic:
- A request frame (SOH, optional station, 2-byte header field, STX, 2-byte
  prefix field, data, ETX, 2 checksum characters) is answered with STX,
  the request's station if it had one, a status, the request's data, ETX and
  the checksum of everything after the first byte. The status is the first
  byte of the prefix field when that is one of A-F or a-f, else 'A'.
- A header field of 'L' and a digit d makes a device that answers late: the
  answer comes d x 100 ms after the request.
- A header field of 'K' and a digit d answers the same way, and first kills
  (SIGKILL) the process whose Unix process id is the request's data, if it
  is a Wine process of the prefix whose ports these are: a caller that dies
  while its answer is due, at the moment its request has arrived.
- EOT (0x04) outside a frame is taken and not answered; it does not stop an
  answer that is due.
- Any other byte outside a frame is echoed back as it came.
- What the device sends goes out in order: an answer, or an echo, that
  comes after a late answer waits for it, as on a device that handles one
  request at a time.

Usage: com_responder.py --dosdevices DIR [--ports N] -- COMMAND [ARGS...]
"""

import argparse
import collections
import os
import selectors
import signal
import subprocess
import sys
import time
import tty

SOH, STX, ETX, EOT = 0x01, 0x02, 0x03, 0x04
STATUS_BYTES = b"ABCDEFabcdef"


def checksum(data):
    return b"%02X" % (sum(data) & 0xFF)


def runs_in_prefix(pid, prefix):
    """Whether `pid` is a Wine process of the prefix `prefix`. (Wine starts a
    Windows process detached, so it is no descendant of its creator.)"""
    try:
        with open("/proc/%d/environ" % pid, "rb") as environ:
            variables = environ.read().split(b"\0")
    except OSError:
        return False
    for variable in variables:
        if variable.startswith(b"WINEPREFIX="):
            return os.path.realpath(os.fsdecode(variable[len(b"WINEPREFIX="):])) == prefix
    return False


class Device:
    """The far side of one port: parses what arrives and queues answers."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.pending = bytearray()
        self.queue = collections.deque()  # [time due, bytes], in order of sending

    def feed(self, data, now):
        """Takes bytes received at `now` and queues what goes back."""
        self.pending += data
        while self.pending:
            first = self.pending[0]
            if first == EOT:
                del self.pending[0]
            elif first == SOH:
                taken = self._frame(now)
                if taken == 0:
                    break  # wait for the rest of the frame
                del self.pending[:taken]
            else:
                end = 0
                while end < len(self.pending) and self.pending[end] not in (SOH, EOT):
                    end += 1
                self._send(bytes(self.pending[:end]), now)
                del self.pending[:end]

    def due(self, now):
        """Takes the bytes whose time has come."""
        out = bytearray()
        while self.queue and self.queue[0][0] <= now:
            out += self.queue.popleft()[1]
        return bytes(out)

    def next_due(self):
        return self.queue[0][0] if self.queue else None

    def _send(self, data, at):
        if self.queue:
            at = max(at, self.queue[-1][0])
        self.queue.append([at, data])

    def _frame(self, now):
        """Answers a complete frame at the head of `pending`. Returns the
        bytes it took, or 0 while the frame is incomplete."""
        buf = self.pending
        if len(buf) >= 4 and buf[3] == STX:
            station, prefix_at = None, 4
        elif len(buf) >= 5 and buf[4] == STX:
            station, prefix_at = buf[1:2], 5
        elif len(buf) >= 5:
            # Not a frame this device knows: take the SOH alone.
            return 1
        else:
            return 0
        data_at = prefix_at + 2
        etx = buf.find(bytes([ETX]), data_at)
        if etx < 0 or len(buf) < etx + 3:
            return 0
        header = bytes(buf[prefix_at - 3:prefix_at - 1])
        prefix = buf[prefix_at:data_at]
        data = bytes(buf[data_at:etx])
        delay = 0.0
        if header[:1] in (b"L", b"K") and header[1:2].isdigit():
            delay = int(header[1:2]) * 0.1
            if header[:1] == b"K" and data.isdigit() and runs_in_prefix(int(data), self.prefix):
                os.kill(int(data), signal.SIGKILL)
        status = prefix[0:1] if len(prefix) == 2 and prefix[0] in STATUS_BYTES else b"A"
        body = (station or b"") + status + data + bytes([ETX])
        self._send(bytes([STX]) + body + checksum(body), now + delay)
        return etx + 3


def restore_links(ports):
    """Points links back at the terminals if Wine replaced them: its device
    manager writes com1 -> /dev/ttyS0 and the like when it starts."""
    for master, slave, link, previous in ports:
        target = os.ttyname(slave)
        try:
            if os.readlink(link) == target:
                continue
        except OSError:
            pass
        print("com_responder: %s was changed; pointing it at %s again" % (link, target),
              file=sys.stderr)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(target, link)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dosdevices", required=True, help="the Wine prefix's dosdevices folder")
    parser.add_argument("--ports", type=int, default=4, help="number of ports, COM1 upwards")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command to run")

    selector = selectors.DefaultSelector()
    ports = []  # (master, slave, link, previous target)
    try:
        for number in range(1, args.ports + 1):
            master, slave = os.openpty()
            # Raw from the start: no echo or line editing between the ends,
            # whatever Wine later sets on the line.
            tty.setraw(slave)
            os.set_blocking(master, False)
            link = os.path.join(args.dosdevices, "com%d" % number)
            previous = os.readlink(link) if os.path.islink(link) else None
            if os.path.lexists(link):
                os.unlink(link)
            os.symlink(os.ttyname(slave), link)
            # The slave stays open here, so the master never sees a hang-up
            # while the Windows side has the port closed.
            ports.append((master, slave, link, previous))
            prefix = os.path.dirname(os.path.realpath(args.dosdevices))
            selector.register(master, selectors.EVENT_READ, Device(prefix))

        child = subprocess.Popen(command, stdin=subprocess.DEVNULL)
        stop = lambda signum, frame: child.send_signal(signum)
        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        devices = [(master, selector.get_key(master).data) for master, _, _, _ in ports]
        while child.poll() is None:
            restore_links(ports)
            timeout = 0.05
            for _, device in devices:
                if device.next_due() is not None:
                    timeout = min(timeout, max(0.0, device.next_due() - time.monotonic()))
            for key, _ in selector.select(timeout=timeout):
                try:
                    data = os.read(key.fd, 4096)
                except BlockingIOError:
                    continue
                key.data.feed(data, time.monotonic())
            for master, device in devices:
                answer = device.due(time.monotonic())
                while answer:
                    try:
                        written = os.write(master, answer)
                    except BlockingIOError:
                        time.sleep(0.01)
                        continue
                    answer = answer[written:]
        return child.returncode
    finally:
        for master, slave, link, previous in ports:
            selector.unregister(master)
            os.close(master)
            os.close(slave)
            if os.path.lexists(link):
                os.unlink(link)
            if previous is not None:
                os.symlink(previous, link)


if __name__ == "__main__":
    sys.exit(main())
