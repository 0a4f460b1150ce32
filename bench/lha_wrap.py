#!/usr/bin/env python3
"""Wraps one raw method stream in a level-0 LHA archive, so that independent LHA tools can
decode our streams: lha_wrap.py METHOD ORIGINAL STREAM OUT.lzh (METHOD: lh1 or lh5)."""
import os
import struct
import sys


def crc16(data: bytes) -> int:
    # CRC-16 of the LHA format: reflected polynomial 0xA001, initial value 0.
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        table.append(c)
    crc = 0
    for b in data:
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
    return crc


def main() -> None:
    method, original, stream, out = sys.argv[1:5]
    plain = open(original, "rb").read()
    packed = open(stream, "rb").read()
    name = os.path.basename(original).encode()
    body = (b"-" + method.encode() + b"-" + struct.pack("<II", len(packed), len(plain)) +
            struct.pack("<HH", 0, 0x5821) + bytes([0x20, 0, len(name)]) + name +
            struct.pack("<H", crc16(plain)))
    header = bytes([len(body), sum(body) & 0xFF]) + body
    with open(out, "wb") as f:
        f.write(header + packed + b"\0")


if __name__ == "__main__":
    main()
