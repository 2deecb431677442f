#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A small STUN responder for the test internet: answers Binding Requests with the address and
port they came from, and honours CHANGE-REQUEST by answering from its other address and/or
its other port, so that a router can tell that nothing filters in front of it.

Usage: stun_responder.py ADDRESS OTHER_ADDRESS [PORT [OTHER_PORT]]
Runs until killed. Prints "ready" once every socket is bound.
"""
import select
import socket
import struct
import sys

MAGIC = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_RESPONSE = 0x0101
MAPPED_ADDRESS = 0x0001
CHANGE_REQUEST = 0x0003
SOURCE_ADDRESS = 0x0004
CHANGED_ADDRESS = 0x0005
XOR_MAPPED_ADDRESS = 0x0020
OTHER_ADDRESS = 0x802C
CHANGE_IP = 0x04
CHANGE_PORT = 0x02


def address_value(host, port):
    return struct.pack("!BBH4s", 0, 1, port, socket.inet_aton(host))


def xor_address_value(host, port):
    raw = struct.unpack("!I", socket.inet_aton(host))[0] ^ MAGIC
    return struct.pack("!BBHI", 0, 1, port ^ (MAGIC >> 16), raw)


def attribute(kind, value):
    padding = b"\0" * (-len(value) % 4)
    return struct.pack("!HH", kind, len(value)) + value + padding


def change_flags(body):
    """The CHANGE-REQUEST flags of a request's attributes, 0 when there are none."""
    at = 0
    while at + 4 <= len(body):
        kind, length = struct.unpack_from("!HH", body, at)
        value = body[at + 4:at + 4 + length]
        if kind == CHANGE_REQUEST and len(value) == 4:
            return struct.unpack("!I", value)[0]
        at += 4 + length + (-length % 4)
    return 0


def main():
    hosts = sys.argv[1:3]
    ports = [int(p) for p in (sys.argv[3:5] or ["3478", "3479"])]
    if len(hosts) != 2 or len(ports) != 2:
        sys.exit(__doc__)
    sockets = {}
    for h in range(2):
        for p in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((hosts[h], ports[p]))
            sockets[(h, p)] = s
    print("ready", flush=True)
    where = {s: key for key, s in sockets.items()}
    while True:
        readable, _, _ = select.select(list(where), [], [])
        for s in readable:
            data, (from_host, from_port) = s.recvfrom(2048)
            if len(data) < 20:
                continue
            kind, length, magic = struct.unpack_from("!HHI", data)
            if kind != BINDING_REQUEST or 20 + length > len(data):
                continue
            transaction = data[8:20]
            flags = change_flags(data[20:20 + length])
            h, p = where[s]
            if flags & CHANGE_IP:
                h = 1 - h
            if flags & CHANGE_PORT:
                p = 1 - p
            reply_from = sockets[(h, p)]
            other = (hosts[1 - h], ports[1 - p])
            body = attribute(MAPPED_ADDRESS, address_value(from_host, from_port))
            if magic == MAGIC:
                body += attribute(XOR_MAPPED_ADDRESS, xor_address_value(from_host, from_port))
            body += attribute(SOURCE_ADDRESS, address_value(hosts[h], ports[p]))
            body += attribute(CHANGED_ADDRESS, address_value(*other))
            body += attribute(OTHER_ADDRESS, address_value(*other))
            header = struct.pack("!HHI", BINDING_RESPONSE, len(body), magic) + transaction
            reply_from.sendto(header + body, (from_host, from_port))


if __name__ == "__main__":
    main()
