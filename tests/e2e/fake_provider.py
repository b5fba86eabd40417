"""Our fake OpenAI-compatible provider (tests/fakes/chat_provider.py) as a
test peer: started on a free loopback port in its own temp dir, scripted
per test, its request log read back, stopped by pid."""
import json
import os
import subprocess
import tempfile

from peers import start_peer

FAKE = os.path.join(os.path.dirname(__file__), "..", "fakes", "chat_provider.py")


class FakeProvider:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pelorix-e2e-provider-")
        self.log_path = os.path.join(self.dir, "log.jsonl")
        self.script_path = os.path.join(self.dir, "script.json")
        self.script({})
        self.out = open(os.path.join(self.dir, "provider.out"), "ab")
        self.port, self.proc = start_peer(
            lambda port: subprocess.Popen(["/usr/bin/python3", FAKE, "--port", str(port), "--script", self.script_path,
                                           "--log", self.log_path], stdout=self.out, stderr=self.out),
            "fake provider")

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}/v1"

    def script(self, routes):
        """routes: {path suffix: [reply, ...]} (see the fake's docstring)."""
        with open(self.script_path, "w") as f:
            json.dump(routes, f)
        if os.path.exists(self.log_path):
            os.remove(self.log_path)

    def requests(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.out.close()


def chat_reply(content="", tool_calls=None):
    message = {"role": "assistant", "content": content}
    if tool_calls is not None:
        message["tool_calls"] = tool_calls
    return {"json": {"choices": [{"message": message, "finish_reason": "stop"}]}}
