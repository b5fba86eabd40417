"""The listening half of the tests' fake peers: a server on a free loopback
port that serves each client on a thread of its own and, at `stop()`, cuts
every client it accepted. A subclass sets what its `_serve(conn)` needs
first, then calls `LoopbackServer.__init__`, which starts accepting."""
import socket
import threading


class LoopbackServer:
    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.clients = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _serve(self, conn):
        raise NotImplementedError

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.clients.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def stop(self):
        self.listener.close()
        with self.lock:
            for c in self.clients:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()
