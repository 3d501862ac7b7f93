#!/usr/bin/env python3
"""Writes the seed corpus of the device-frame fuzzer (fuzz/corpus-frame).

Each file: one control byte (bit 7 set: the real 1 MiB payload limit; else
the low 6 bits times 16), then the byte stream as the device would send it."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus-frame")
REAL = b"\x80"


def frame(type_, code, payload, crc=None, tail=0xAA, head=0x55):
    c = sum(payload) % 256 if crc is None else crc
    return bytes([head, type_]) + struct.pack(">HI", code, len(payload)) + payload + bytes([c, tail])


def signed(rid, ts, sl, sig, content=b""):
    return rid + content + struct.pack(">IH", ts, sl) + sig


SIG = bytes(range(0x80, 0xC0))
seeds = {
    "getconfig-example": REAL + frame(2, 1, bytes(16)),
    "report-abc": REAL + frame(1, 0, b"abc"),
    "report-empty": REAL + frame(1, 0, b""),
    "setconfig-example": REAL + frame(3, 3, signed(b"\x01" * 16, 0x668821EC, 64, SIG, b"/usr/local/bin/")),
    "setconfig-short": REAL + frame(3, 1, bytes(range(0x30, 0x44))),
    "setconfig-signlen0": REAL + frame(3, 1, signed(b"\x02" * 16, 1, 0, SIG, b"x")),
    "checkbaseline-86": REAL + frame(4, 5, bytes(range(86))),
    "cutoff-10": REAL + frame(5, 0, bytes(10)),
    "scanleak-long": REAL + frame(6, 0, bytes(86) + b"trailing"),
    "manageversion": REAL + frame(7, 0, signed(b"\x03" * 16, 2, 0, SIG, b"v2")),
    "specialdata-blocks": REAL + frame(8, 0, b"\x0A" * 16 + b"feature" + b"\x0E" * 16 + struct.pack(">IH", 300, 64) + SIG + b"\xDE\xAD\xBE\xEF"),
    "specialdata-short": REAL + frame(8, 0, bytes(50)),
    "type0-type9": REAL + frame(0, 0, b"x") + frame(9, 0, b"y"),
    "bad-crc-bad-tail": REAL + frame(6, 0, bytes(86), crc=0x11, tail=0x00),
    "garbage-then-frame": REAL + b"\x00\x13garbage\xAA" + frame(2, 2, b""),
    "two-frames": REAL + frame(2, 1, b"first") + frame(3, 0, b""),
    "huge-length-then-frame": REAL + bytes([0x55, 0x02, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0]) + frame(2, 1, b"after"),
    "small-limit-oversized": b"\x02" + frame(1, 0, b"p" * 32) + frame(1, 0, b"q" * 33) + frame(2, 0, b""),
    "partial-at-end": REAL + frame(1, 0, b"whole") + frame(1, 0, b"cut off")[:9],
    "start-bytes-in-head": REAL + bytes([0x55, 0x55, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0x55]) + frame(4, 0, bytes(86)),
}

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
