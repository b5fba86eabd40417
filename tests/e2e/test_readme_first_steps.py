"""The README's first steps, run as written with bash against a test sshd and
a server of their own, so the walk-through cannot drift from the server.
"""
import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import BIN, free_port
from test_sessions import PASSWORD, USER, sshd  # noqa: F401 (fixture)

README = Path(__file__).resolve().parents[2] / "README.md"


def first_steps_block():
    text = README.read_text()
    heading = re.search(r"^#+ First steps$", text, re.MULTILINE)
    assert heading, "README has no First steps heading"
    block = re.compile(r"^```sh\n(.*?)^```$", re.MULTILINE | re.DOTALL).search(text, heading.end())
    assert block, "no sh block under First steps"
    return block.group(1)


def test_the_first_steps_type_into_an_ssh_tab_and_read_it_back(sshd, tmp_path):
    port, _ = sshd
    listen = f"127.0.0.1:{free_port()}"
    env = {**os.environ, "HOST": "127.0.0.1", "PORT": str(port), "SSH_USER": USER, "SSH_PASSWORD": PASSWORD,
           "LISTEN": listen, "DATA": str(tmp_path / "data"), "PELORIX_BIN": BIN, "HOME": str(tmp_path),
           # The block's python3 is the system one, which has the websocket module.
           "PATH": "/usr/bin:" + os.environ.get("PATH", "")}
    env.pop("PELORIX_MASTER_KEY", None)
    # -e stops at the first failing step; the trap stops the block's server
    # whichever way it ends.
    script = "set -e -o pipefail\ntrap 'kill $SERVER_PID 2>/dev/null || true' EXIT\n" + first_steps_block()
    proc = subprocess.Popen(["bash", "-c", script], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        pytest.fail(f"the first steps hung:\n{out}")
    assert proc.returncode == 0, out
    # The typed line echoes as `hello-$((6*7))`; its output is seen twice:
    # streamed on the tab's channel, then in the screen text.
    assert out.count("hello-42") == 2, out
