"""What AI job tests share: the JSON events of a job's channel, read on a
thread, and the provider and permission settings a test starts from."""
import json
import threading
import time

import websocket


class Events:
    """The JSON frames of one /ws/channel/{id} socket, read on a thread."""

    def __init__(self, server, channel_id):
        self.id = channel_id
        self.items = []
        self.cond = threading.Condition()
        self.ws = websocket.create_connection(server.ws_url(f"/ws/channel/{channel_id}"), timeout=60)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            while True:
                op, frame = self.ws.recv_data()
                if op == websocket.ABNF.OPCODE_CLOSE:
                    return
                if op == websocket.ABNF.OPCODE_TEXT:
                    with self.cond:
                        self.items.append(json.loads(frame.decode()))
                        self.cond.notify_all()
        except Exception:
            pass

    def wait(self, type_, timeout=30, **match):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                for e in self.items:
                    if e["type"] == type_ and all(e.get(k) == v for k, v in match.items()):
                        return e
                left = deadline - time.time()
                assert left > 0, f"no {type_} {match} in {self.items}"
                self.cond.wait(left)

    def ended(self, timeout=30):
        """The final event: done or error."""
        deadline = time.time() + timeout
        with self.cond:
            while not any(e["type"] in ("done", "error") for e in self.items):
                left = deadline - time.time()
                assert left > 0, f"no end in {self.items}"
                self.cond.wait(left)
            self.cond.wait(0.2)  # events sent right after the end
            return [e for e in self.items if e["type"] in ("done", "error")]

    def types(self):
        with self.cond:
            return [e["type"] for e in self.items]


def tree(d):
    """Every path under `d`, relative: what a refused line must leave as it was."""
    return sorted(str(p.relative_to(d)) for p in d.rglob("*"))


def use_provider(server, provider, **extra):
    config = {"baseUrl": provider.base_url, "apiKey": "sk-e2e", "model": "m1", "stream": False, **extra}
    assert server.call("ai_set_provider", {"config": config}) is None


def set_mode(server, mode):
    assert server.call("ai_set_permission", {"config": {"mode": mode, "dangerRules": []}}) is None


def job_gone(server, job, timeout=10):
    """The cancel answer once the job has left the registry, which it does
    a moment after its last event."""
    deadline = time.time() + timeout
    while (reply := server.rpc("ai_cancel", {"jobId": job}))["ok"] and time.time() < deadline:
        time.sleep(0.05)
    return reply


def call(id_, name, args):
    return {"id": id_, "type": "function", "function": {"name": name, "arguments": json.dumps(args)}}
