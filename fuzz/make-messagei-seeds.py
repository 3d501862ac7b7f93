#!/usr/bin/env python3
"""Writes the seed corpus of the platform-request fuzzer (fuzz/corpus-messagei).

Each file is one flag byte (bit 0: the time stamp is needed) followed by a
payload as the platform sends it: little-endian integers, 32-byte ids, the
64-byte signature at the end where the request has one."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus-messagei")
SIG = b"S" * 64


def ip(a, b, c, d):
    return struct.pack("<I", (a << 24) | (b << 16) | (c << 8) | d)


def ident(tag):
    return tag.ljust(32, tag[:1])


def cutoff(t, pid, mode, minutes):
    return bytes([t]) + ident(b"task") + struct.pack("<q", 1700000000000000) + ip(10, 0, 0, 9) + \
        struct.pack("<iii", pid, mode, minutes)


def recovery(t):
    return bytes([t]) + ident(b"req") + struct.pack("<q", 1700000000000000) + ip(192, 168, 1, 10) + ident(b"task")


def baseline(name, length, param, ts=b"\x01\x02\x03\x04"):
    return b"u" * 33 + ip(10, 0, 0, 1) + name.ljust(50, b"\0")[:50] + struct.pack("<I", length) + param + ts


seeds = {
    "scan": bytes([0x52]) + ident(b"a") + b"\x01\x02\x03\x04",
    "scan-short": bytes([0x52]) + ident(b"a") + b"\x01\x02\x03",
    "version": bytes([0x54, 0x3f]) + ident(b"v") + b"\x0a\x0b\x0c\x0d",
    "special": bytes([0x56]) + ident(b"s") + b"\x00\x00\x00\x01" + SIG,
    "ssh-cut-timed": cutoff(0x80, 4242, 1, 2) + SIG,
    "x11-cut-once": cutoff(0x84, 4242, 0, 0) + SIG,
    "cut-short": cutoff(0x80, 1, 2, 0)[:56],
    "cut-negative-minutes": cutoff(0x80, 99, 1, -2147483648),
    "ssh-recover": recovery(0x82) + SIG,
    "x11-recover-short": recovery(0x86)[:76],
    "net-cut": bytes([0x8a]) + ident(b"n") + struct.pack("<q", -1) + ip(10, 1, 2, 3) + SIG,
    "answer-type": bytes([0x53]) + b"x" * 40,
    "baseline-l0": baseline(b"job", 0, b""),
    "baseline-l5": baseline(b"job.v2", 5, b"-a -b") + SIG,
    "baseline-nul-ended": baseline(b"job", 0xFFFFFFFF, b"p q\0"),
    "baseline-nul-missing": baseline(b"job", 0xFFFFFFFF, b"pq", b""),
    "baseline-l-huge": baseline(b"job", 0xFFFFFFFE, b"abc"),
    "baseline-name-full": baseline(b"n" * 50, 1, b"x"),
    "baseline-fixed-only": b"u" * 90,
}

os.makedirs(OUT, exist_ok=True)
for name, payload in seeds.items():
    for flag in (0, 1):
        if flag and not name.startswith("baseline"):
            continue
        with open(os.path.join(OUT, name + ("-ts" if flag else "")), "wb") as f:
            f.write(bytes([flag]) + payload)
