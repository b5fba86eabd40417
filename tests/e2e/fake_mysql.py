"""A MySQL server that misbehaves on purpose: loopback only, on threads of
the test, speaking just enough of the protocol for the console's client
(handshake and login, ping, plain queries, prepared statements).

Every login is accepted. A statement's preparation announces `columns`
columns (at most 65535, as the protocol allows); its execution is answered
by `result(conn)`, a generator of the raw bytes to send (whole packets or
pieces of them). Helpers below build the usual shapes. `silent=True`
answers nothing after the login, not even a ping.
"""
import socket
import struct

from loopback_server import LoopbackServer

VAR_STRING = 0xFD
LONGLONG = 0x08


def lenenc_int(n):
    if n < 0xFB:
        return bytes([n])
    if n < 1 << 16:
        return b"\xfc" + struct.pack("<H", n)
    if n < 1 << 24:
        return b"\xfd" + struct.pack("<I", n)[:3]
    return b"\xfe" + struct.pack("<Q", n)


def lenenc_str(b):
    return lenenc_int(len(b)) + b


def header(size, seq):
    return struct.pack("<I", size)[:3] + bytes([seq & 0xFF])


class Packets:
    """Numbers the packets of one reply."""

    def __init__(self, seq=1):
        self.seq = seq

    def packet(self, payload):
        out = bytearray()
        while True:  # a payload of 16 MiB - 1 or more goes in several packets
            piece, payload = payload[:0xFFFFFF], payload[0xFFFFFF:]
            out += header(len(piece), self.seq) + piece
            self.seq += 1
            if len(piece) < 0xFFFFFF:
                return bytes(out)

    def ok(self):
        return self.packet(b"\x00\x00\x00\x02\x00\x00\x00")

    def eof(self):
        return self.packet(b"\xfe\x00\x00\x02\x00")

    def column(self, name, kind=VAR_STRING):
        name = name.encode()
        return self.packet(b"".join(lenenc_str(s) for s in (b"def", b"", b"t", b"t", name, name)) +
                           b"\x0c" + struct.pack("<HIBHB", 45, 1 << 16, kind, 0, 0) + b"\x00\x00")

    def columns(self, names):
        return self.packet(lenenc_int(len(names))) + b"".join(map(self.column, names)) + self.eof()

    def row(self, cells):
        """A binary-protocol row of text cells (None for NULL)."""
        bitmap = bytearray((len(cells) + 9) // 8)
        for i, c in enumerate(cells):
            if c is None:
                bitmap[(i + 2) // 8] |= 1 << ((i + 2) % 8)
        return self.packet(b"\x00" + bytes(bitmap) + b"".join(lenenc_str(c) for c in cells if c is not None))


def rows_result(names, rows):
    """A whole well-formed result."""
    def gen(conn):
        p = Packets()
        yield p.columns(names)
        for r in rows:
            yield p.row(r)
        yield p.eof()
    return gen


def cut_after(n):
    """`n` rows of one column, then the connection closes."""
    def gen(conn):
        p = Packets()
        yield p.columns(["n"])
        for i in range(n):
            yield p.row([str(i).encode()])
        conn.shutdown(socket.SHUT_RDWR)
    return gen


def cell_longer_than_its_packet(conn):
    """A row whose one cell claims 1000 bytes and holds 10."""
    p = Packets()
    yield p.columns(["c"])
    yield p.packet(b"\x00\x00" + lenenc_int(1000) + b"x" * 10)
    yield p.eof()


def huge_cell(mib):
    """One row with one cell of `mib` MiB, streamed in pieces."""
    def gen(conn):
        p = Packets()
        yield p.columns(["big"])
        size = mib << 20
        payload_head = b"\x00\x00" + lenenc_int(size)
        total = len(payload_head) + size
        chunk = b"y" * (1 << 20)
        sent, first = 0, True
        while sent < total:  # packets of 16 MiB - 1, written a MiB at a time
            part = min(0xFFFFFF, total - sent)
            yield header(part, p.seq)
            p.seq += 1
            left = part
            if first:
                yield payload_head
                left -= len(payload_head)
                first = False
            while left:
                piece = chunk[:min(left, len(chunk))]
                yield piece
                left -= len(piece)
            sent += part
        if total % 0xFFFFFF == 0:
            yield header(0, p.seq)
            p.seq += 1
        yield p.eof()
    return gen


def many_columns(n):
    """A result of `n` columns and no rows."""
    def gen(conn):
        p = Packets()
        yield p.packet(lenenc_int(n))
        batch = bytearray()
        for i in range(n):
            batch += p.column(f"c{i}")
            if len(batch) > 1 << 16:
                yield bytes(batch)
                batch.clear()
        yield bytes(batch) + p.eof() + p.eof()
    return gen


class FakeMysql(LoopbackServer):
    def __init__(self, result=None, columns=1, silent=False):
        self.result = result or rows_result(["a"], [[b"1"]])
        self.columns = min(columns, 0xFFFF)
        self.silent = silent
        self.statements = 0
        super().__init__()

    def open_connections(self):
        with self.lock:
            return sum(1 for c in self.clients if c.fileno() != -1)

    def _read_packet(self, f):
        head = f.read(4)
        if len(head) < 4:
            return None
        size = int.from_bytes(head[:3], "little")
        return f.read(size)

    def _greeting(self, conn):
        caps = 0x1 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x20000 | 0x40000 | 0x80000
        salt = b"abcdefghijklmnopqrst"
        payload = (b"\x0a" + b"5.7.99-fake\x00" + struct.pack("<I", 7) + salt[:8] + b"\x00" +
                   struct.pack("<H", caps & 0xFFFF) + bytes([45]) + struct.pack("<H", 2) +
                   struct.pack("<H", caps >> 16) + bytes([21]) + b"\x00" * 10 + salt[8:] + b"\x00" +
                   b"mysql_native_password\x00")
        conn.sendall(header(len(payload), 0) + payload)

    def _serve(self, conn):
        f = conn.makefile("rb")
        try:
            self._greeting(conn)
            if self._read_packet(f) is None:
                return
            conn.sendall(Packets(2).ok())
            next_id = 1
            while (cmd := self._read_packet(f)) is not None:
                if not cmd or cmd[0] == 0x01:  # quit
                    return
                if self.silent or cmd[0] == 0x19:  # statement close: no reply
                    continue
                if cmd[0] == 0x16:  # prepare: no parameters
                    p = Packets()
                    conn.sendall(p.packet(b"\x00" + struct.pack("<IHHBH", next_id, self.columns, 0, 0, 0)) +
                                 b"".join(p.column(f"c{i}") for i in range(self.columns)) + p.eof())
                    next_id += 1
                elif cmd[0] == 0x17:  # execute
                    with self.lock:
                        self.statements += 1
                    for piece in self.result(conn):
                        conn.sendall(piece)
                else:  # ping, plain queries, resets
                    conn.sendall(Packets().ok())
        except OSError:
            pass
        finally:
            conn.close()
