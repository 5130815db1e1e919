#!/usr/bin/env python3
"""A few exchanges with the device on port 1: a transaction, one with a
station, an error status, and a burst under the port lock.

    python3 talk.py             # the device that KESTRILON_PORT1 names
    python3 talk.py --simulate  # a simulated device, started here
"""

import sys

import mirdaflux
from mirdaflux.sim import Simulator


def talk() -> None:
    with mirdaflux.Port(1, baud=9600, parity="none", stop_bits=1, timeout_ms=500) as port:
        reply = port.transact("05", "0A", b"hello", reply_length=5)
        print(f"05 0A: status {reply.status}, data {reply.data!r}")

        reply = port.transact("05", "0A", b"42", reply_length=2, station="1")
        print(f"05 0A at station 1: station {reply.station!r}, data {reply.data!r}")

        try:
            port.transact("01", "00", b"x", reply_length=1)
        except mirdaflux.DeviceStatusError as e:
            print(f"01 00: the device said {e.status!r} ({e.name}, {e.code})")

        for i, block in enumerate(port.burst("07", "00", block_length=16, blocks=4)):
            print(f"burst block {i}: {block!r}")


if __name__ == "__main__":
    if "--simulate" in sys.argv[1:]:
        with Simulator(rules=["01 00 error=B", "07 00 burst=4,16"], port=1):
            talk()
    else:
        talk()
