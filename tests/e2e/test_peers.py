"""How the tests' peers start: a port another process took between the pick
and the peer's bind is never taken for the peer's own, however readily the
other process answers on it (a test would then talk to some other test's
server)."""
import socket
import subprocess

import peers


def test_a_peer_whose_port_was_taken_starts_again_on_another(monkeypatch):
    taken = socket.create_server(("127.0.0.1", 0))
    picks = [taken.getsockname()[1]]
    pick = peers.free_port
    monkeypatch.setattr(peers, "free_port", lambda: picks.pop() if picks else pick())
    port, proc = peers.start_peer(
        lambda port: subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", str(port)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
        "http.server")
    try:
        assert port != taken.getsockname()[1] and peers.listens(proc.pid, port)
    finally:
        proc.kill()
        proc.wait()
        taken.close()
