#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""What an attacker sends into a private call, for tests/attack/sealed.sh.

  sealed.py capture PEER SIZE COUNT FILE
      Run on the host of one side of the call: copies the next COUNT UDP datagrams of SIZE
      payload bytes that this host sends to PEER's voice port (8000), as the wire carries them
      (a packet socket, which sees what leaves), into FILE, one hex line each. Gives up after
      30 s. Prints "captured N".

  sealed.py send PEER KIND FILE
      From a socket of its own (a port the telephone never uses) on the same host, sends PEER's
      voice port one datagram for each line of FILE, paced at 100 a second: KIND replay sends
      each as it was captured; KIND tampered flips one byte of each, in turn a byte of the
      counter (which makes it new to the replay window, so that only the tag can refuse it) and
      a byte of the encrypted part or the tag; KIND random sends random bytes of the same size.
      Then waits a second and prints "received N", the datagrams that came back to its socket,
      and "sent N".

  sealed.py invite PEER SECONDS RATE
      A stranger's invitations to PEER's voice port for SECONDS at RATE a second: each one a
      well-formed invitation from this host's own address, zero-filled to 150 bytes, every
      other one with a key offer (a commitment) in its fill as a private-call telephone makes
      it. Prints "received N" and "sent N" as send does.

Standard library only.
"""
import os
import select
import socket
import struct
import sys
import time

VOICE_PORT = 8000
CONTROL_BYTES = 150
HANDSHAKE_BYTES = 72
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def udp_payload(frame):
    """(destination address, destination port, payload) of an Ethernet frame that carries IPv4
    UDP, or None."""
    if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00":
        return None
    ip = frame[14:]
    header = (ip[0] & 0x0F) * 4
    if ip[0] >> 4 != 4 or ip[9] != 17 or len(ip) < header + 8:
        return None
    total = struct.unpack("!H", ip[2:4])[0]
    udp = ip[header:total]
    port, length = struct.unpack("!H", udp[2:4])[0], struct.unpack("!H", udp[4:6])[0]
    return socket.inet_ntoa(ip[16:20]), port, bytes(udp[8:length])


def capture(peer, size, count, path):
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind(("eth0", 0))
    caught = []
    deadline = time.monotonic() + 30
    while len(caught) < count and time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], 1)
        if not ready:
            continue
        frame, where = sock.recvfrom(65535)
        if where[2] != PACKET_OUTGOING:
            continue
        found = udp_payload(frame)
        if found and found[0] == peer and found[1] == VOICE_PORT and len(found[2]) == size:
            caught.append(found[2])
    with open(path, "w", encoding="ascii") as f:
        for datagram in caught:
            f.write(datagram.hex() + "\n")
    print(f"captured {len(caught)}")
    return 0 if len(caught) == count else 1


def tampered(datagram, index):
    """The datagram with one byte flipped: even ones in the counter (bytes 2 to 7 of the
    header), odd ones past the header."""
    changed = bytearray(datagram)
    if index % 2 == 0:
        at = 2 + (index // 2) % 6
    else:
        at = 8 + (index * 7) % (len(datagram) - 8)
    changed[at] ^= 0x5A
    return bytes(changed)


def received(sock):
    """The datagrams that came back to the socket within a second of the last one sent."""
    count = 0
    deadline = time.monotonic() + 1
    while True:
        ready, _, _ = select.select([sock], [], [], max(deadline - time.monotonic(), 0))
        if not ready:
            return count
        try:
            sock.recv(65535)
            count += 1
        except ConnectionRefusedError:  # an ICMP error for an earlier send, not a datagram
            continue


def paced_send(peer, datagrams, rate):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = 0
    due = time.monotonic()
    for datagram in datagrams:
        sock.sendto(datagram, (peer, VOICE_PORT))
        sent += 1
        due = max(due, time.monotonic()) + 1 / rate
        time.sleep(max(due - time.monotonic(), 0))
    print(f"received {received(sock)}")
    print(f"sent {sent}")


def send(peer, kind, path):
    with open(path, encoding="ascii") as f:
        captured = [bytes.fromhex(line.strip()) for line in f if line.strip()]
    if kind == "replay":
        datagrams = captured
    elif kind == "tampered":
        datagrams = [tampered(d, i) for i, d in enumerate(captured)]
    elif kind == "random":
        datagrams = [os.urandom(len(d)) for d in captured]
    else:
        raise SystemExit(__doc__)
    paced_send(peer, datagrams, 100)


def own_address(peer):
    """This host's address toward PEER."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.connect((peer, VOICE_PORT))
    return probe.getsockname()[0]


def invite(peer, seconds, rate):
    text = b"I" + own_address(peer).encode() + b"P8000V2ZF@"
    plain = text.ljust(CONTROL_BYTES, b"\0")
    datagrams = []
    for i in range(int(seconds * rate)):
        if i % 2 == 0:
            datagrams.append(plain)
        else:
            # A key offer at the end of the fill: "VRLK", version 1, kind 2 (a commitment).
            offer = b"VRLK\x01\x02\0\0" + os.urandom(32) + b"\0" * 32
            datagrams.append(plain[:CONTROL_BYTES - HANDSHAKE_BYTES] + offer)
    paced_send(peer, datagrams, rate)


def main(argv):
    if len(argv) == 5 and argv[0] == "capture":
        return capture(argv[1], int(argv[2]), int(argv[3]), argv[4])
    if len(argv) == 4 and argv[0] == "send":
        return send(argv[1], argv[2], argv[3])
    if len(argv) == 4 and argv[0] == "invite":
        return invite(argv[1], float(argv[2]), float(argv[3]))
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
