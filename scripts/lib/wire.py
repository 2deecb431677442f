#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""What a capture of the voice port saw on the wire (a pcap file written by tcpdump on an
Ethernet interface), for scripts/lib/call.sh.

  wire.py control PCAP            one line per 150-byte control datagram: SOURCE DEST TEXT
                                  (the text up to its terminator, bytes outside ASCII as \\xNN)
  wire.py gsm PCAP SOURCE WAV     the 65-byte datagrams SOURCE sent, one GSM 6.10 block each,
                                  in a WAV file (format 49) that any GSM-capable player decodes;
                                  prints how many blocks it holds
  wire.py count PCAP SIZE         how many UDP datagrams of that payload size were captured
  wire.py sealed PCAP SOURCE WAV  the sealed sound datagrams (65 + 24 bytes) SOURCE sent, their
                                  65 bytes past the 8-byte header taken as GSM 6.10 blocks, in a
                                  WAV file as above: what a listener on the path would decode

A capture still being written may end in half a record; that record is left out.
"""
import struct
import sys

CONTROL_BYTES = 150
GSM_BLOCK_BYTES = 65
SEALED_HEADER_BYTES = 8
SEALED_GSM_BYTES = GSM_BLOCK_BYTES + 24
GSM_BLOCK_SAMPLES = 320
RATE = 8000


def datagrams(path):
    """(source, destination, payload) of every IPv4 UDP datagram in the capture."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        endian = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        endian = ">"
    else:
        raise SystemExit(f"wire.py: {path} is not a pcap file")
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    if linktype != 1:
        raise SystemExit(f"wire.py: {path}: link type {linktype}, not Ethernet")
    at = 24
    while at + 16 <= len(data):
        captured = struct.unpack(endian + "I", data[at + 8 : at + 12])[0]
        frame = data[at + 16 : at + 16 + captured]
        at += 16 + captured
        if len(frame) < captured:
            break  # the last record is still being written
        if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        header = (ip[0] & 0x0F) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        if ip[9] != 17 or len(ip) < header + 8:
            continue
        source = ".".join(str(b) for b in ip[12:16])
        dest = ".".join(str(b) for b in ip[16:20])
        yield source, dest, ip[header + 8 : total]


def control_text(payload):
    text = payload.split(b"\0", 1)[0]
    return "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else f"\\x{b:02X}" for b in text)


def wav_of_gsm_blocks(blocks):
    fmt = struct.pack(
        "<HHIIHHHH", 49, 1, RATE, RATE * GSM_BLOCK_BYTES // GSM_BLOCK_SAMPLES,
        GSM_BLOCK_BYTES, 0, 2, GSM_BLOCK_SAMPLES)
    body = b"".join(blocks)
    chunks = (b"WAVE"
              + b"fmt " + struct.pack("<I", len(fmt)) + fmt
              + b"fact" + struct.pack("<II", 4, len(blocks) * GSM_BLOCK_SAMPLES)
              + b"data" + struct.pack("<I", len(body)) + body)
    return b"RIFF" + struct.pack("<I", len(chunks)) + chunks


def main(argv):
    if len(argv) == 3 and argv[1] == "control":
        for source, dest, payload in datagrams(argv[2]):
            if len(payload) == CONTROL_BYTES:
                print(source, dest, control_text(payload))
    elif len(argv) == 5 and argv[1] == "gsm":
        blocks = [p for s, _, p in datagrams(argv[2])
                  if s == argv[3] and len(p) == GSM_BLOCK_BYTES]
        with open(argv[4], "wb") as f:
            f.write(wav_of_gsm_blocks(blocks))
        print(len(blocks))
    elif len(argv) == 5 and argv[1] == "sealed":
        blocks = [p[SEALED_HEADER_BYTES:SEALED_HEADER_BYTES + GSM_BLOCK_BYTES]
                  for s, _, p in datagrams(argv[2])
                  if s == argv[3] and len(p) == SEALED_GSM_BYTES]
        with open(argv[4], "wb") as f:
            f.write(wav_of_gsm_blocks(blocks))
        print(len(blocks))
    elif len(argv) == 4 and argv[1] == "count":
        print(sum(1 for _, _, p in datagrams(argv[2]) if len(p) == int(argv[3])))
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
