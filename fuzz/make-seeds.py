#!/usr/bin/env python3
"""Writes the small seed corpus of the terminal-datagram fuzzer (fuzz/corpus).

Each file: target byte (0 input, 1 echo, 2 echo stream, 3 host name, line feed
and echo stream), maximum-length byte (signed, times 4), then the datagram or
the stream of chunks."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")
SEP = b"<*>|<*>"
M = b"EB09EB90"


def inp(*fields):
    return SEP.join(fields)


def echo(sid, kind, usr, pid, data, user_len=None, data_len=None):
    ul = len(usr) if user_len is None else user_len
    dl = len(data) if data_len is None else data_len
    head = struct.pack(">iiiii", sid, kind, ul, pid, dl)
    if kind == 0:
        return head + struct.pack(">I", len(usr)) + usr + struct.pack(">I", len(data)) + data
    return head + usr + data


def chunk(sid, kind, pid, data):
    assert len(data) < 256
    return bytes([(sid << 2) | (kind << 1) | pid, len(data)]) + data


ML = 25  # 100 characters
seeds = {
    "input-ok": b"\x00" + bytes([ML]) + inp(M, b"3", b"root", b"x", b"/root", b"ls -l", b"/dev/pts/0", M),
    "input-seven": b"\x00" + bytes([ML]) + inp(M, b"3", b"root", b"x", b"/root", b"id", M),
    "input-six": b"\x00" + bytes([ML]) + inp(M, b"3", b"root", b"x", b"id", M),
    "input-badmark": b"\x00" + bytes([ML]) + inp(M, b"3", b"u", b"x", b"y", b"z", b"t", M + b"\n"),
    "input-badsid": b"\x00" + bytes([ML]) + inp(M, b"3a", b"u", b"x", b"y", b"z", b"t", M),
    "input-nul": b"\x00" + bytes([ML]) + inp(M, b"3", b"u\x00x", b"x", b"y", b"z", b"t", M),
    "input-utf8": b"\x00" + bytes([ML]) + inp(M, b"7", "用户".encode(), b"", b"h" * 300, "你好".encode(), b"tty2", M),
    "echo-kind1": b"\x01" + bytes([ML]) + echo(3, 1, b"root", 100, b"whoami\x00"),
    "echo-kind0": b"\x01" + bytes([ML]) + echo(3, 0, b"ro\x00ot", 100, b"ls\r\r\na\r\n[root@srv ~]# \x00"),
    "echo-kind2": b"\x01" + bytes([ML]) + echo(1, 2, b"alice", 7, b"\x1b]0;root@srv:~\x07[root@srv ~]# \x00"),
    "echo-short": b"\x01" + bytes([ML]) + b"\x00\x00\x00\x03\x00\x00\x00\x01",
    "echo-neglen": b"\x01" + bytes([ML]) + echo(3, 1, b"root", 1, b"ls\x00", user_len=-1),
    "echo-hugelen": b"\x01" + bytes([ML]) + echo(3, 1, b"root", 1, b"ls\x00", data_len=0x7FFFFFFF),
    "echo-kind0-empty": b"\x01" + bytes([ML]) + struct.pack(">iiiiiII", 3, 0, 0, 1, 0, 0xFFFFFFFF, 0xFFFFFFFF),
    "echo-kind0-over": b"\x01" + bytes([ML]) + struct.pack(">iiiiiI", 3, 0, 0, 1, 0, 0x10000) + b"ab",
    "echo-trailing": b"\x01" + bytes([ML]) + echo(3, 1, b"u", 1, b"ls\x00") + b"junk",
    "stream-colour": b"\x02" + bytes([ML]) + chunk(1, 0, 0, b"\x1b[01;32mls\x1b[0m\r\n[root@srv ~]# \x00"),
    "stream-split": b"\x02" + bytes([ML]) + chunk(1, 0, 0, b"cat /etc/hos\x00")
    + chunk(1, 0, 0, b"tname\r\nsrv\r\n[root@srv ~]# \x00"),
    "stream-interleaved": b"\x02" + bytes([ML]) + chunk(1, 0, 0, b"whoami\x00") + chunk(2, 0, 1, b"pwd\x00")
    + chunk(1, 0, 0, b"\r\nroot\r\n[root@srv ~]# \x00") + chunk(2, 0, 1, b"\r\n/root\r\n[root@srv ~]# \x00"),
    "stream-backspace": b"\x02" + bytes([ML]) + chunk(0, 0, 0, b"lx\b\bls\x08\x08\x08\x08ab\x1b[K\r\n[root@srv.lab /]$ \x00"),
    "stream-unknown-final": b"\x02" + bytes([ML]) + chunk(0, 0, 0, b"a\x1b[2Pbc mX\x1b(B\x1b>\xe2\x96\xbd\x00"),
    "stream-two-prompts": b"\x02" + bytes([ML]) + chunk(3, 0, 1, b"a\r\n[root@srv ~]# b\r\n[root@localhost x]$ \x00"),
    "stream-suse": b"\x02" + bytes([ML]) + chunk(3, 0, 1, b"ls\r\nsrv:/home/x> \x00"),
    "stream-kind1": b"\x02" + bytes([2]) + chunk(0, 1, 0, b"  ls -l \n\x00"),
    "stream-negmax": b"\x02" + b"\x80" + chunk(0, 0, 0, b"abc\x00") + chunk(0, 0, 0, b"echo hi\r\n[root@srv ~]# \x00"),
    "stream-zeromax": b"\x02" + b"\x00" + chunk(0, 0, 0, b"abc\x00") + chunk(0, 1, 0, b"x\x00"),
    "host-dotted": b"\x03" + bytes([ML]) + b"web.example.org\n"
    + chunk(1, 0, 0, b"ls\r\n[root@web ~]# \x00") + chunk(1, 0, 0, b"id\r\nweb.example.org:/root> \x00"),
    "host-syntax": b"\x03" + bytes([ML]) + b"a(b[c*d+e?f|g\\h{2}.$^\n"
    + chunk(0, 0, 0, b"x\r\n[root@a(b[c*d+e?f|g\\h{2}.$^ ~]# \x00"),
}

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
print(f"{len(seeds)} seeds in {OUT}")
