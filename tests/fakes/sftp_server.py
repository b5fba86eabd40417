#!/usr/bin/python3
"""A hostile SFTP version 3 server on stdin/stdout, for an sshd's
`Subsystem sftp` line. It speaks just enough of the protocol for a client's
file calls and lies by path:

- /grow: STAT and FSTAT say 100 bytes; READ answers with data at any offset
  and never says EOF.
- /endless: READDIR answers with a thousand empty names each time and never
  says EOF (16 MiB of them are 1.4 million entries).
- /weird: one READDIR answer of names that are no names (".", "..", "",
  "sl/ash", a NUL, a newline) beside "ok", then EOF.

Everything else is a missing file. Each request's type is appended to
requests.log beside this script.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
IN = sys.stdin.buffer
OUT = sys.stdout.buffer

INIT, VERSION, OPEN, CLOSE, READ, LSTAT, FSTAT, OPENDIR, READDIR, STAT, REALPATH = 1, 2, 3, 4, 5, 7, 8, 11, 12, 17, 16
STATUS, HANDLE, DATA, NAME, ATTRS = 101, 102, 103, 104, 105
OK, EOF, NO_SUCH_FILE, UNSUPPORTED = 0, 1, 2, 8


def read_exact(n):
    buf = b""
    while len(buf) < n:
        got = IN.read(n - len(buf))
        if not got:
            sys.exit(0)
        buf += got
    return buf


def string(b):
    return struct.pack(">I", len(b)) + b


def send(kind, body):
    OUT.write(struct.pack(">IB", len(body) + 1, kind) + body)
    OUT.flush()


def status(rid, code, text=b""):
    send(STATUS, struct.pack(">II", rid, code) + string(text) + string(b""))


def take_string(body, at):
    (n,) = struct.unpack_from(">I", body, at)
    return body[at + 4:at + 4 + n], at + 4 + n


SIZE_100 = struct.pack(">IQ", 1, 100)  # flags SIZE, then the size
NO_ATTRS = struct.pack(">I", 0)
EMPTY_NAMES = struct.pack(">I", 1000) + (string(b"") + string(b"") + NO_ATTRS) * 1000
WEIRD = [b".", b"..", b"ok", b"", b"sl/ash", b"nu\0l", b"new\nline"]
WEIRD_NAMES = struct.pack(">I", len(WEIRD)) + b"".join(string(n) + string(n) + NO_ATTRS for n in WEIRD)

log = open(os.path.join(HERE, "requests.log"), "a")
weird_done = set()
handles = {}
(length,) = struct.unpack(">I", read_exact(4))
read_exact(length)  # INIT and its version
send(VERSION, struct.pack(">I", 3))
while True:
    (length,) = struct.unpack(">I", read_exact(4))
    packet = read_exact(length)
    kind = packet[0]
    (rid,) = struct.unpack_from(">I", packet, 1)
    body = packet[5:]
    log.write(f"{kind}\n")
    log.flush()
    if kind == REALPATH:
        send(NAME, struct.pack(">II", rid, 1) + string(b"/") + string(b"/") + NO_ATTRS)
    elif kind in (STAT, LSTAT, OPEN, OPENDIR):
        path, _ = take_string(body, 0)
        if path not in (b"/grow", b"/endless", b"/weird"):
            status(rid, NO_SUCH_FILE, b"No such file")
        elif kind in (STAT, LSTAT):
            send(ATTRS, struct.pack(">I", rid) + SIZE_100)
        else:
            handle = b"h%d" % len(handles)
            handles[handle] = path
            send(HANDLE, struct.pack(">I", rid) + string(handle))
    elif kind == FSTAT:
        send(ATTRS, struct.pack(">I", rid) + SIZE_100)
    elif kind == READ:
        handle, at = take_string(body, 0)
        _, want = struct.unpack_from(">QI", body, at)
        send(DATA, struct.pack(">I", rid) + string(b"g" * min(want, 1 << 18)))
    elif kind == READDIR:
        handle, _ = take_string(body, 0)
        path = handles.get(handle)
        if path == b"/endless":
            send(NAME, struct.pack(">I", rid) + EMPTY_NAMES)
        elif path == b"/weird" and handle not in weird_done:
            weird_done.add(handle)
            send(NAME, struct.pack(">I", rid) + WEIRD_NAMES)
        else:
            status(rid, EOF)
    elif kind == CLOSE:
        status(rid, OK)
    else:
        status(rid, UNSUPPORTED, b"Unsupported")
