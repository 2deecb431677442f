#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""What a stranger on the internet may send a telephone's two ports, for tests/attack.

  flood.py malformed HOST [--rate N] [--seed S] [--no-control]
      Every kind of bad datagram, each sent to HOST's voice port (8000) and its ping port
      (8001): every size from 0 to 2048 bytes; larger ones up to 65507; crafted invitations
      (overlong address, port, connection and flag fields, connection digits 6 to 9 and
      non-digits); control texts with every mix of the markers and the terminator, and zero
      bytes; pings of 31 to 50 bytes with and without ';' and with overlong 'Q' fields; and
      random ones of each kind. Paced at N datagrams a second (default 1500). With --no-control
      every datagram of the control size (150 bytes) is left out: all the rest is sound to a
      telephone that takes the sender for its peer. Prints how many it sent, by kind and in
      all, then "received N", the datagrams that came back to the sending socket (read once
      everything is sent), and a last line "sent TOTAL".

  flood.py stream WAV STOPFILE HOST...
      Streams the 65-byte GSM 6.10 blocks of WAV (format 49, as sox writes it with
      -e gsm-full-rate) to each HOST's voice port at 25 blocks a second, round and round, and
      every second sends each HOST one ended, one rejected and one accepted control datagram,
      until STOPFILE exists. Prints "sent BLOCKS CONTROLS" at the end.

Standard library only.
"""
import os
import random
import socket
import struct
import sys
import time

VOICE_PORT = 8000
PING_PORT = 8001
CONTROL_BYTES = 150
LARGEST = 65507
READ_LIMIT = 2048
GSM_BLOCK_BYTES = 65
BLOCKS_PER_SECOND = 25


def control(text):
    """A control datagram: the text zero-filled to 150 bytes (cut when longer)."""
    return text[:CONTROL_BYTES].ljust(CONTROL_BYTES, b"\0")


def invitation(address=b"192.0.2.3", port=b"8000", connection=b"2", flag=b"F", end=b"@"):
    return b"I" + address + b"P" + port + b"V" + connection + b"Z" + flag + end


def crafted_invitations():
    """Invitations with every field pushed past what it should hold."""
    texts = []
    for connection in [bytes([c]) for c in b"0123456789"] + [
        b"x", b"-", b" ", b"\0", b"12", b"99", b"", b"V", b"\xff", b"~", b"@", b"2" * 120
    ]:
        texts.append(invitation(connection=connection))
    for port in [b"", b"-", b"0", b"-1", b"65536", b"2147483647", b"2147483648",
                 b"-2147483648", b"-2147483649", b"9" * 130, b"$7FFFFFFF", b"0x80000000",
                 b"x1F", b"  8000", b"+8000", b"8000P8000", b"\0", b"1" * 300]:
        texts.append(invitation(port=port))
    for address in [b"", b"1" * 15, b"1." * 60, b"A" * 130, b"x" * 300, b"\0" * 100,
                    b"192.0.2.3I192.0.2.4", b"host.example", b"~|^", b"9" * 1000]:
        texts.append(invitation(address=address))
    for flag in [b"T" * 120, b"F" * 300, b"TF" * 60, b"\0" * 100, b"", b"x" * 1000]:
        texts.append(invitation(flag=flag))
    # Without a terminator, with markers of the other texts in it, several invitations in one.
    texts += [
        invitation(end=b""),
        invitation(end=b"") + b"Z" * 200,
        b" \t\x01" + invitation(),
        invitation(address=b"1~2|3^4@5"),
        invitation() * 8,
        b"I" * 149, b"IPVZ" * 40, b"I@", b"IP", b"IPV", b"IPVZ",
    ]
    datagrams = []
    for text in texts:
        datagrams.append(control(text))  # as a control datagram, cut or filled to 150 bytes
        for size in (149, 151, 300, 1000, READ_LIMIT, READ_LIMIT + 1):
            # The same text in a datagram that is not control-sized: taken for sound.
            datagrams.append((text * (size // max(len(text), 1) + 1))[:size])
        if len(text) > CONTROL_BYTES:
            datagrams.append(text[:LARGEST])  # at its own length, as a careless sender would
    return datagrams


def crafted_control_texts():
    """150-byte texts with every mix of the markers '^', '~', '|', the terminator '@' and zero
    bytes, at the start, in the middle and at the end."""
    datagrams = []
    markers = [b"^", b"~", b"|"]
    for mask in range(8):
        mix = b"".join(m for i, m in enumerate(markers) if mask & (1 << i))
        for text in [mix + b"@", b"Connection ended." + mix + b"@", mix, b"@" + mix,
                     b"\0" + mix + b"@", mix + b"\0@", b"x" * 140 + mix + b"@", mix * 50,
                     (mix + b"@") * 37, b" " * 148 + mix + b"@"]:
            datagrams.append(control(text))
    for fill in [b"\0", b"@", b"^", b"~", b"|", b" ", b"\xff", b"\x7f", b"I", b"\x01"]:
        datagrams.append(fill * CONTROL_BYTES)
    datagrams += [control(b"~Connection ended.@"), control(b"|Rejected@"),
                  control(b"^Connected@"), control(b"hello@"), control(b"")]
    return datagrams


def crafted_pings():
    """Pings of 31 to 50 bytes, as requests and as answers, with overlong fields."""
    bodies = [
        b"I192.0.2.3P8000V2Q8001AFOF@",
        b"I192.0.2.3P8000V2;Q8001AFOF@",
        b"Q" + b"9" * 49,
        b"Q" + b"1" * 40 + b"I10.0.0.1",
        b"I10.0.0.1Q65537",
        b"I10.0.0.1Q0",
        b"I10.0.0.1Q-1",
        b"I10.0.0.1Q2147483648",
        b"I" + b"1." * 24,
        b"I" + b"9" * 49,
        b"IQ" * 25,
        b";" * 50,
        b"Q" * 50,
        b"I" * 50,
        b"\0" * 50,
        b"I1.2I3Q8001",
        b"I255.255.255.255Q8001",
        b"I0.0.0.0Q8001",
        b"I127.0.0.1Q8000",
    ]
    datagrams = []
    for body in bodies:
        for size in range(31, 51):
            datagrams.append(body[:size].ljust(size, b"\0"))
            datagrams.append((body + b";")[:size].ljust(size, b";"))
    return datagrams


def random_datagrams(rng):
    """Random bytes at the sizes that matter: control-sized ones (plain, starting with 'I', and
    from the bytes the readers look at), ping-sized ones, and large ones."""
    def pick(alphabet, n):
        return bytes(rng.choice(alphabet) for _ in range(n))

    def noise(n):
        return rng.randbytes(n)

    control_alphabet = b"IPVZTF0123456789.-$xX ^~|@\0"
    ping_alphabet = b"IQ;0123456789.@\0 "
    datagrams = []
    for _ in range(300):
        datagrams.append(noise(CONTROL_BYTES))
        datagrams.append(b"I" + noise(CONTROL_BYTES - 1))
        datagrams.append(b"I" + pick(control_alphabet, CONTROL_BYTES - 1))
        datagrams.append(pick(control_alphabet, CONTROL_BYTES))
        datagrams.append(pick(ping_alphabet, rng.randint(31, 50)))
    for _ in range(60):
        datagrams.append(noise(rng.randint(READ_LIMIT + 1, LARGEST)))
    return datagrams


def every_size(rng):
    """One datagram of each size from 0 to 2048, and a few larger ones up to the largest."""
    datagrams = [rng.randbytes(n) for n in range(READ_LIMIT + 1)]
    for n in (READ_LIMIT + 1, 4096, 8192, 9000, 16384, 32768, 65000, LARGEST - 1, LARGEST):
        datagrams.append(rng.randbytes(n))
    datagrams.append(control(invitation()) + b"\0" * (LARGEST - CONTROL_BYTES))
    datagrams.append(b"~Connection ended.@" * (LARGEST // 19))
    return datagrams


def received(sock):
    """The datagrams waiting on the socket, read without waiting for more."""
    sock.setblocking(False)
    count = 0
    while True:
        try:
            sock.recv(LARGEST)
        except BlockingIOError:
            return count
        except ConnectionRefusedError:  # an ICMP error for an earlier send, not a datagram
            continue
        count += 1


def malformed(host, rate, seed, no_control):
    rng = random.Random(seed)
    kinds = [
        ("every size 0..2048 and larger", every_size(rng)),
        ("crafted invitations", crafted_invitations()),
        ("crafted control texts", crafted_control_texts()),
        ("crafted pings", crafted_pings()),
        ("random", random_datagrams(rng)),
    ]
    if no_control:
        kinds = [(name, [d for d in datagrams if len(d) != CONTROL_BYTES])
                 for name, datagrams in kinds]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    # Room for whatever a telephone may send back, so that none of it is lost before it is
    # counted.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    sent = 0
    sizes = set()
    due = time.monotonic()
    for name, datagrams in kinds:
        for datagram in datagrams:
            for port in (VOICE_PORT, PING_PORT):
                sock.sendto(datagram, (host, port))
                sent += 1
                # Paced, and never in a burst to catch up after a delay: every datagram is meant
                # to reach the telephone and be read, not to overflow a queue on the way.
                due = max(due, time.monotonic()) + 1 / rate
                time.sleep(max(due - time.monotonic(), 0))
            sizes.add(len(datagram))
        print(f"{name}: {len(datagrams)} datagrams to each port")
    small = sum(1 for n in sizes if n <= READ_LIMIT)
    print(f"sizes: {len(sizes)} different, {small} of them 0..{READ_LIMIT}, "
          f"{len(sizes) - small} larger, up to {max(sizes)}")
    print(f"received {received(sock)}")
    print(f"sent {sent}")


def gsm_blocks(path):
    """The 65-byte blocks of the data chunk of a GSM 6.10 WAV file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise SystemExit(f"flood.py: {path} is not a WAV file")
    at = 12
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if kind == b"fmt " and struct.unpack("<H", body[:2])[0] != 49:
            raise SystemExit(f"flood.py: {path} is not GSM 6.10")
        if kind == b"data":
            return [body[i:i + GSM_BLOCK_BYTES]
                    for i in range(0, len(body) - GSM_BLOCK_BYTES + 1, GSM_BLOCK_BYTES)]
        at += 8 + size + (size & 1)
    raise SystemExit(f"flood.py: {path} has no data")


def stream(wav, stop, hosts):
    blocks = gsm_blocks(wav)
    controls = [control(b"~Connection ended.@"), control(b"|Rejected@"), control(b"^Connected@")]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent_blocks = sent_controls = 0
    start = time.monotonic()
    tick = 0
    while not os.path.exists(stop):
        block = blocks[tick % len(blocks)]
        for host in hosts:
            sock.sendto(block, (host, VOICE_PORT))
            sent_blocks += 1
        if tick % BLOCKS_PER_SECOND == BLOCKS_PER_SECOND // 2:
            for host in hosts:
                for datagram in controls:
                    sock.sendto(datagram, (host, VOICE_PORT))
                    sent_controls += 1
        tick += 1
        # In step with a real sender's clock: one block every 40 ms.
        ahead = start + tick / BLOCKS_PER_SECOND - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
    print(f"sent {sent_blocks} {sent_controls}")


def main(argv):
    if len(argv) >= 2 and argv[0] == "malformed":
        rate, seed, no_control = 1500.0, 1, False
        args = argv[2:]
        while args:
            if args[0] == "--no-control":
                no_control, args = True, args[1:]
            elif args[0] == "--rate" and len(args) > 1:
                rate, args = float(args[1]), args[2:]
            elif args[0] == "--seed" and len(args) > 1:
                seed, args = int(args[1]), args[2:]
            else:
                raise SystemExit(__doc__)
        malformed(argv[1], rate, seed, no_control)
    elif len(argv) >= 4 and argv[0] == "stream":
        stream(argv[1], argv[2], argv[3:])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
