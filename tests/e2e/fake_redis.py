"""A Redis server that misbehaves on purpose: loopback only, on a thread of
the test, answering each command as a test's function says.

`answer(args)` gets one command (a list of bytes, the name first) and gives
the bytes to send back, or None to say nothing more on that connection
(the connection stays open until the client goes). Every command received
is kept in `received`, in order.
"""
from loopback_server import LoopbackServer


def read_command(f):
    """One command in the protocol's array form, or None at the end."""
    header = f.readline()
    if not header.startswith(b"*"):
        return None
    args = []
    for _ in range(int(header[1:])):
        size = int(f.readline()[1:])
        args.append(f.read(size + 2)[:-2])
    return args


class FakeRedis(LoopbackServer):
    def __init__(self, answer):
        self.answer = answer
        self.received = []
        super().__init__()

    def _serve(self, conn):
        f = conn.makefile("rb")
        try:
            silent = False
            while (args := read_command(f)) is not None:
                with self.lock:
                    self.received.append(args)
                if silent:
                    continue
                reply = self.answer(args)
                if reply is None:
                    silent = True
                else:
                    conn.sendall(reply)
        except (OSError, ValueError):
            pass
        finally:
            conn.close()
