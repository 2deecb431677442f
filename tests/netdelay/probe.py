#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Numbered, timestamped datagrams across a link, and the link's figures from what arrived.

  probe.py send HOST PORT RATE COUNT
      COUNT datagrams to HOST:PORT, RATE a second, on a fixed schedule
  probe.py recv PORT OUT [--count N] [--idle SECONDS] [--deadline SECONDS]
      writes "number sent_ns received_ns" per datagram to OUT, in arrival order; ends once N
      have come, after SECONDS without one (once the first came), or at the deadline
  probe.py figures OUT COUNT
      what COUNT sent datagrams became: "name value" lines (received, lost, loss_pct, bursts,
      mean_burst, reordered, duplicates, median_ms, p5_ms, p25_ms, p75_ms, p95_ms, iqr_ms: the
      delays' percentiles and the span of their middle half)

Each datagram carries its number and the sender's CLOCK_MONOTONIC time, one clock for every
network namespace of the machine, so received - sent is the one-way delay. Datagrams are 65
bytes, the size of a GSM datagram.
"""
import socket
import struct
import sys
import time

HEADER = struct.Struct("!IQ")
SIZE = 65


def send(host, port, rate, count):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    period = 1e9 / rate
    start = time.monotonic_ns()
    for number in range(count):
        wait = start + number * period - time.monotonic_ns()
        if wait > 0:
            time.sleep(wait / 1e9)
        datagram = HEADER.pack(number, time.monotonic_ns()).ljust(SIZE, b"\0")
        sock.sendto(datagram, (host, port))


def recv(port, out, count=None, idle=2.0, deadline=60.0):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sock.bind(("0.0.0.0", port))
    end = time.monotonic() + deadline
    got, seen, last = [], set(), None
    while count is None or len(seen) < count:
        now = time.monotonic()
        left = end - now
        if last is not None:
            left = min(left, last + idle - now)
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            data = sock.recv(2048)
        except socket.timeout:
            break
        received = time.monotonic_ns()
        last = time.monotonic()
        if len(data) < HEADER.size:
            continue
        number, sent = HEADER.unpack_from(data)
        got.append((number, sent, received))
        seen.add(number)
    with open(out, "w", encoding="ascii") as f:
        for number, sent, received in got:
            f.write(f"{number} {sent} {received}\n")


def quantile(values, q):
    ordered = sorted(values)
    return ordered[round(q * (len(ordered) - 1))] if ordered else float("nan")


def figures(out, count):
    rows = []
    with open(out, encoding="ascii") as f:
        for line in f:
            number, sent, received = (int(x) for x in line.split())
            rows.append((number, sent, received))
    arrived = {number for number, _, _ in rows if number < count}
    duplicates = len(rows) - len({number for number, _, _ in rows})
    reordered, highest = 0, -1
    for number, _, _ in rows:
        if number < highest:
            reordered += 1
        highest = max(highest, number)
    lost = bursts = 0
    for number in range(count):
        if number not in arrived:
            lost += 1
            if number == 0 or number - 1 in arrived:
                bursts += 1
    delays = [(received - sent) / 1e6 for _, sent, received in rows]
    p5, p25, median, p75, p95 = (quantile(delays, q) for q in (0.05, 0.25, 0.5, 0.75, 0.95))
    result = {
        "received": len(arrived),
        "lost": lost,
        "loss_pct": 100 * lost / count,
        "bursts": bursts,
        "mean_burst": lost / bursts if bursts else 0,
        "reordered": reordered,
        "duplicates": duplicates,
        "median_ms": median,
        "p5_ms": p5,
        "p25_ms": p25,
        "p75_ms": p75,
        "p95_ms": p95,
        "iqr_ms": p75 - p25,
    }
    for name, value in result.items():
        print(f"{name} {value:.3f}" if isinstance(value, float) else f"{name} {value}")


def main(args):
    if len(args) == 5 and args[0] == "send":
        send(args[1], int(args[2]), float(args[3]), int(args[4]))
    elif len(args) >= 3 and args[0] == "recv":
        options = {"--count": None, "--idle": 2.0, "--deadline": 60.0}
        rest = args[3:]
        while rest:
            if len(rest) < 2 or rest[0] not in options:
                sys.exit(f"probe.py: bad recv option {rest[0]!r}")
            options[rest[0]] = float(rest[1])
            rest = rest[2:]
        count = options["--count"]
        recv(int(args[1]), args[2], None if count is None else int(count), options["--idle"],
             options["--deadline"])
    elif len(args) == 3 and args[0] == "figures":
        figures(args[1], int(args[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
