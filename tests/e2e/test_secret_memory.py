"""Secrets and the server's memory: the process is not dumpable and makes no
core files, and after a vault unlock, an SSH connect with a stored password
or a private key and an AI request its memory holds no stray copy of the
secrets."""
import os
import re
import shutil
import subprocess
import tempfile
import time

import pytest
import requests

from conftest import BIN, SANITIZED, free_port
from fake_provider import chat_reply
from peers import PASSWORD, USER, insert_asset, run_sshd

NOBODY = 65534


def owner_and_user(pid):
    """(owner of /proc/PID/status, the process's real uid)."""
    uid = int(re.search(r"^Uid:\s+(\d+)", open(f"/proc/{pid}/status").read(), re.M).group(1))
    return os.stat(f"/proc/{pid}/status").st_uid, uid


def core_limit(pid):
    line = next(l for l in open(f"/proc/{pid}/limits") if l.startswith("Max core file size"))
    return line.split()[4]


@pytest.mark.parametrize("keep_cores", [False, True], ids=["default", "keep-cores"])
def test_the_servers_own_user_cannot_read_its_memory(keep_cores):
    """Run as nobody: its /proc files turn root's, so nobody's other processes cannot read them."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run the server as another user")
    data = tempfile.mkdtemp(prefix="pelorix-e2e-nobody-")  # pytest's own temp dirs are root's alone
    os.chown(data, NOBODY, NOBODY)
    port = free_port()
    env = {"HOME": data, "PATH": os.environ["PATH"]}
    if keep_cores:
        env["PELORIX_KEEP_CORES"] = "1"
    as_nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    proc = subprocess.Popen(as_nobody + [BIN, "--sync-only", "--listen", f"127.0.0.1:{port}", "--data-dir", data],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 30
        while True:
            try:
                requests.get(f"http://127.0.0.1:{port}/healthz", timeout=1)
                break
            except requests.ConnectionError:
                assert proc.poll() is None and time.time() < deadline, "the server did not start"
                time.sleep(0.05)
        peek = subprocess.run(as_nobody + ["/usr/bin/python3", "-c", f"open('/proc/{proc.pid}/mem', 'rb')"],
                              capture_output=True, text=True)
        if keep_cores:
            assert owner_and_user(proc.pid) == (NOBODY, NOBODY)
            assert peek.returncode == 0, peek.stderr
        else:
            assert owner_and_user(proc.pid) == (0, NOBODY)
            assert "PermissionError" in peek.stderr
            assert core_limit(proc.pid) == "0"
    finally:
        proc.terminate()
        proc.wait(timeout=15)
        shutil.rmtree(data, ignore_errors=True)


def memory_copies(pid, needles):
    """How often each needle occurs in the process's readable memory (read as root)."""
    counts = {n: 0 for n in needles}
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            if not fields[1].startswith("r") or (len(fields) > 5 and fields[5] in ("[vvar]", "[vsyscall]")):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            try:
                mem.seek(start)
                chunk = mem.read(end - start)
            except OSError:
                continue
            for n in needles:
                counts[n] += chunk.count(n)
    return counts


MASTER = "Mast3r-pw-7f3c9a1e5b"
AI_KEY = "sk-e2e-4d8b2f6a0c9e1357"
# The most copies of each seen at any scan, and who holds them. The master
# password: none (the HTTP connection's read buffer is wiped after each
# request, and the decoded arguments once read). The credential's
# password: none (libssh wipes its packet buffers). The AI key: the live
# provider settings (a wiped buffer, needed for every request) and the two
# setting rows (ai.provider, ai.models) in the page SQLite keeps cached;
# libcurl's buffers are wiped as it frees them.
MAX_MASTER_COPIES = 0
MAX_PASSWORD_COPIES = 0
MAX_AI_KEY_COPIES = 4


def test_secrets_leave_no_stray_copies(make_server, provider):
    if os.geteuid() != 0 or not os.path.exists("/usr/sbin/sshd"):
        pytest.skip("needs root (to read the server's memory and run sshd)")
    if SANITIZED:
        # A sanitizer maps terabytes of readable shadow memory, more than a
        # scan can read, and its allocator keeps freed blocks of its own.
        pytest.skip("the memory scan needs the release allocator")
    provider.script({"/models": [{"json": {"data": [{"id": "m1"}]}}] * 2,
                     "/chat/completions": [chat_reply("pong")] * 2})
    secrets = [MASTER.encode(), PASSWORD.encode(), AI_KEY.encode()]
    peak = dict.fromkeys(secrets, 0)

    def scan():
        for secret, n in memory_copies(server.proc.pid, secrets).items():
            peak[secret] = max(peak[secret], n)

    with run_sshd() as (sshd_port, _):
        server = make_server()
        server.call("vault_init_master", {"password": MASTER})
        cred = server.call("credential_save", {"name": "pw", "kind": "password", "secret": PASSWORD})["id"]
        insert_asset(server, "ASSET-MEM", host="127.0.0.1", port=sshd_port, username=USER, auth_kind="password",
                     cred_id=cred)
        server.call("ai_set_provider", {"config": {"baseUrl": provider.base_url, "apiKey": AI_KEY, "model": "m1"}})
        server.stop()
        server.start()

        server.call("vault_unlock", {"password": MASTER})
        scan()
        for accept in (True, False):
            info = server.call("session_connect", {"args": {"assetId": "ASSET-MEM", "acceptHostKey": accept}})
            assert info["status"] == "connected"
            scan()
            server.call("session_disconnect", {"sessionId": info["id"]})
        for _ in range(2):
            result = server.call("ai_test_provider")
            assert result["modelsOk"] and result["chatOk"], result
            scan()
        assert provider.requests()[-1]["headers"]["authorization"] == "Bearer " + AI_KEY
    print({s.decode(): n for s, n in peak.items()})
    assert peak[MASTER.encode()] <= MAX_MASTER_COPIES
    assert peak[PASSWORD.encode()] <= MAX_PASSWORD_COPIES
    assert peak[AI_KEY.encode()] <= MAX_AI_KEY_COPIES


def key_lines(path):
    """The lines of a key file's body that hold its private part (the first
    is the same for every key of its kind, the last is its padding)."""
    lines = open(path).read().split("\n")[1:-2]
    return [line.encode() for line in lines[1:-1]]


@pytest.mark.parametrize("form", ["file", "inline"])
def test_key_text_leaves_no_copies(make_server, form):
    """A key's text, read from its file or stored in the vault, is in no
    readable memory of the server while it is connected with it or after:
    the copies made on the way (file reads, the credential's text and its
    JSON record, the SSH library's import buffers, the request that saved
    it) are wiped."""
    if os.geteuid() != 0 or not os.path.exists("/usr/sbin/sshd"):
        pytest.skip("needs root (to read the server's memory and run sshd)")
    if SANITIZED:
        pytest.skip("the memory scan needs the release allocator")
    with run_sshd() as (sshd_port, d):
        key = os.path.join(d, "client_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        shutil.copy(key + ".pub", os.path.join(d, "authorized_keys"))
        needles = key_lines(key)
        server = make_server()
        server.call("vault_init_master", {"password": MASTER})
        if form == "file":
            asset = server.call("asset_create", {"args": {"name": "k", "kind": "ssh", "host": "127.0.0.1",
                                                          "port": sshd_port, "username": USER, "authKind": "key",
                                                          "keyPath": key}})
        else:
            cred = server.call("vault_set_credential", {"args": {"name": "k", "kind": "private_key",
                                                                 "secret": open(key).read()}})["id"]
            asset = server.call("asset_create", {"args": {"name": "k", "kind": "ssh", "host": "127.0.0.1",
                                                          "port": sshd_port, "username": USER, "authKind": "key",
                                                          "credId": cred}})
        peak = 0
        for accept in (True, False, False, False):
            info = server.call("session_connect", {"args": {"assetId": asset["id"], "acceptHostKey": accept}})
            assert info["status"] == "connected"
            peak = max(peak, max(memory_copies(server.proc.pid, needles).values()))
            server.call("session_disconnect", {"sessionId": info["id"]})
            peak = max(peak, max(memory_copies(server.proc.pid, needles).values()))
    print(form, "copies of the key's text at most:", peak)
    assert peak == 0
