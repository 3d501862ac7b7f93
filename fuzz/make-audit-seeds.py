#!/usr/bin/env python3
"""Writes the seed corpus of the audit log parser fuzzer (fuzz/corpus-audit).

Each file: piece-size byte (0: all at once), flags byte (1 hand out after
every piece, 2 keep copies, 4 change events), then audit log bytes."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus-audit")
FIXTURE = os.path.join(HERE, "..", "tests", "frame", "fixtures", "audit-enriched.log")
TS = b"msg=audit(1765540001.120:100): "


def rec(kind, body, ts=TS):
    return b"type=" + kind + b" " + ts + body + b"\n"


with open(FIXTURE, "rb") as f:
    fixture = f.read()

seeds = {
    "fixture-whole": b"\x00\x00" + fixture,
    "fixture-fragments": b"\x07\x07" + fixture,
    "fixture-bytewise": b"\x01\x03" + fixture[:900],
    # Lines libauparse half parses: a record without fields, whose field
    # name comes back null.
    "cut-timestamp": b"\x00\x00E msg=audit(17655400:\n",
    "no-type": b"\x00\x00x msg=audit(1765540001.120:100):\n",
    "no-type-around": b"\x00\x06" + fixture[:600] + b"x msg=audit(1765540001.120:100):\n" + fixture[600:],
    "type-then-separator": b"\x00\x00type=\x1dCWD msg=audit(1765540003.004:102): cwd=\"/home\"\n"
                           b"node=\x1d type=CWD msg=audit(1765540003.004:103): cwd=\"/home\"\n",
    "type-only": b"\x00\x00type=SYSCALL msg=audit(1765540001.120:100):\n",
    "no-value": b"\x00\x00type=USER_LOGIN msg=audit(1765540001.120:100): acct\n",
    # Values libauparse's decoders read past the end of.
    "proctitle-not-hex": b"\x00\x00" + rec(b"PROCTITLE", b"proctitle=006C" + b"z" * 40),
    "proctitle-paren": b"\x00\x00" + rec(b"PROCTITLE", b"proctitle=(x)" + b"y" * 40),
    "proctitle-odd": b"\x00\x00" + rec(b"PROCTITLE", b"proctitle=6C7"),
    "proctitle-quoted": b"\x00\x00" + rec(b"PROCTITLE", b'proctitle="ls -l"'),
    "proctitle-null": b"\x00\x00" + rec(b"PROCTITLE", b"proctitle=(null)"),
    "sockaddr-ax25-short": b"\x00\x00" + rec(b"SOCKADDR", b"saddr=0300"),
    "sockaddr-atmpvc-short": b"\x00\x00" + rec(b"SOCKADDR", b"saddr=0800"),
    "sockaddr-local-short": b"\x00\x00" + rec(b"SOCKADDR", b"saddr=01"),
    "sockaddr-inet": b"\x00\x00" + rec(b"SOCKADDR", b"saddr=0200001F0A0000090000000000000000"),
    "sockaddr-inet6": b"\x00\x00" + rec(b"SOCKADDR", b"saddr=0A00001F00000000" + b"00" * 16 + b"00000000"),
    "sockaddr-unix": b"\x00\x00" + rec(b"SOCKADDR", b"saddr=01002F72756E2F6E7363642F736F636B657400"),
    "sockaddr-not-hex": b"\x00\x00" + rec(b"SOCKADDR", b"saddr=zz0200"),
    "execve-args": b"\x00\x00" + rec(b"EXECVE", b'argc=3 a0="ls" a1=2D6C a2 a3_len=4'),
    "acct-hex": b"\x00\x00" + rec(b"USER_LOGIN", b"pid=1 uid=0 msg='op=login acct=616C696365 res=failed'"),
    "node-and-serial-wrap": b"\x00\x00" + rec(b"USER_LOGIN", b"pid=1", b"node=srv msg=audit(1765540001.120:18446744073709551615): ")
                           + rec(b"USER_END", b"pid=1", b"node=srv msg=audit(1765540001.120:0): "),
    "binary": b"\x03\x07" + bytes(range(256)) + b"\n" + fixture[:300],
    "long-line": b"\x00\x00" + rec(b"USER_CMD", b"cmd=" + b"41" * 3000),
}

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
print(len(seeds), "seeds in", OUT)
