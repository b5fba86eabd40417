"""The README's first steps, pasted into bash as a user would, against a test
sshd, so the walk-through cannot drift from the server.

"As pasted" means the block on bash's standard input with the caller's own
environment: no PATH of ours in front, no `set -e` or trap added, and no
LISTEN or DATA given, so the block's own defaults are what runs.
"""
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BIN
from peers import PASSWORD, USER


README = Path(__file__).resolve().parents[2] / "README.md"


def first_steps_block():
    text = README.read_text()
    heading = re.search(r"^#+ First steps$", text, re.MULTILINE)
    assert heading, "README has no First steps heading"
    block = re.compile(r"^```bash\n(.*?)^```$", re.MULTILINE | re.DOTALL).search(text, heading.end())
    assert block, "no bash block under First steps"
    return block.group(1)


def paste(tmp_path, **env):
    """(exit status, output, seconds) of the block pasted into bash. A
    `python3` that is not Debian's comes first on PATH, as a virtualenv's
    or a toolchain's often does; it has no websocket module."""
    decoy = tmp_path / "bin"
    decoy.mkdir()
    (decoy / "python3").write_text("#!/bin/sh\necho 'not the python3 of scripts/setup' >&2\nexit 1\n")
    (decoy / "python3").chmod(0o755)
    e = {k: v for k, v in os.environ.items() if not k.startswith("PELORIX_")}
    e.update(PATH=f"{decoy}:{os.environ.get('PATH', '/usr/bin:/bin')}", TMPDIR=str(tmp_path), **env)
    start = time.time()
    proc = subprocess.Popen(["bash"], cwd=tmp_path, env=e, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        out, _ = proc.communicate(first_steps_block(), timeout=90)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        pytest.fail(f"the first steps hung:\n{out}")
    return proc.returncode, out, time.time() - start


# A password the block must pass through untouched: quotes of both kinds
# and a backslash, which text pasted into JSON by hand would break on.
AWKWARD_USER, AWKWARD_PASSWORD = "pelorixquote", "a\"b\\c'd e"


def awkward_user():
    subprocess.run(["flock", "/tmp/pelorix-ssh-user.lock", "sh", "-c",
                    f"id -u {AWKWARD_USER} >/dev/null 2>&1 || useradd -m -s /bin/sh {AWKWARD_USER}"], check=True)
    subprocess.run(["chpasswd"], input=f"{AWKWARD_USER}:{AWKWARD_PASSWORD}\n", text=True, check=True)


def assert_left_nothing(tmp_path):
    """Nothing of the block's in TMPDIR (the data directory it made holds the
    sealed password) and no server of its left running."""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bin"], list(tmp_path.iterdir())
    deadline = time.time() + 15
    while subprocess.run(["pgrep", "-f", f"{tmp_path}/tmp."], capture_output=True).returncode == 0:
        assert time.time() < deadline, "the block stops its server when it ends"
        time.sleep(0.1)


def test_the_first_steps_type_into_an_ssh_tab_and_read_it_back(sshd, tmp_path):
    port, _ = sshd
    # Whatever may already listen on 8080 (a `make run` server, say) is not
    # the block's to drive.
    bystander = socket.socket()
    try:
        bystander.bind(("127.0.0.1", 8080))
        bystander.listen(8)
        bystander.setblocking(False)
    except OSError:
        bystander.close()
        bystander = None
    try:
        status, out, _ = paste(tmp_path, HOST="127.0.0.1", PORT=str(port), SSH_USER=USER, SSH_PASSWORD=PASSWORD,
                               PELORIX_BIN=BIN)
        assert status == 0, out
        # The typed line echoes as `hello-$((6*7))`; its output is seen
        # twice: streamed on the tab's channel, then in the screen text.
        assert out.count("hello-42") == 2, out
        assert "\x1b" not in out, "terminal output reaches the user's terminal as text only"
        assert "null" not in out.splitlines(), "answers without data print nothing"
        if bystander:
            with pytest.raises(BlockingIOError):
                bystander.accept()
    finally:
        if bystander:
            bystander.close()
    # Its data directory was under TMPDIR and went with the block.
    assert "数据目录: " + str(tmp_path) + "/tmp." in out, out
    assert_left_nothing(tmp_path)


def test_a_password_with_quotes_and_backslashes_logs_in(sshd, tmp_path):
    port, _ = sshd
    awkward_user()
    status, out, _ = paste(tmp_path, HOST="127.0.0.1", PORT=str(port), SSH_USER=AWKWARD_USER,
                           SSH_PASSWORD=AWKWARD_PASSWORD, PELORIX_BIN=BIN)
    assert status == 0, out
    assert out.count("hello-42") == 2 and "Traceback" not in out, out
    assert_left_nothing(tmp_path)


def test_a_server_that_does_not_come_up_stops_the_block_with_a_message(tmp_path):
    status, out, took = paste(tmp_path, PELORIX_BIN="/bin/false")
    assert status != 0
    assert "服务端没有起来" in out, out
    assert took < 30, "the block waits on a dead server's pid, not for ever"
    assert_left_nothing(tmp_path)
