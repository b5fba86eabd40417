"""Output throughput of an SSH tab through the real server to one WebSocket
client, next to `ssh host cat file > /dev/null` against the same sshd.

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/terminal_ssh.py [MiB, default 512]
Needs root: the sshd runs from a temp dir on a free loopback port, as in
the end-to-end tests. The reference has no terminal and no WebSocket on its
path; the tab's figure includes both, and the Python client's cost.
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from terminal_io import make_file, tab_cat  # noqa: E402 (also puts tests/e2e on the path)
from conftest import Server  # noqa: E402
from peers import USER, insert_asset, run_sshd  # noqa: E402


def ssh_cat(port, key, path, tty=False):
    """Bytes/s of `ssh host cat path > /dev/null`; with tty, through a
    terminal on the remote side as the tab has."""
    t0 = time.perf_counter()
    subprocess.run(["ssh", "-i", key, "-p", str(port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                    "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"] + (["-tt"] if tty else []) +
                   [f"{USER}@127.0.0.1", f"stty -echo; cat {path}" if tty else f"cat {path}"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True, timeout=600)
    return os.path.getsize(path) / (time.perf_counter() - t0)


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 512
    with run_sshd() as (port, d), tempfile.TemporaryDirectory() as server_dir:
        key = os.path.join(d, "client_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True, timeout=60)
        os.rename(key + ".pub", os.path.join(d, "authorized_keys"))
        path = make_file(d, mib)  # the sshd dir is readable by the SSH user
        server = Server(server_dir)
        try:
            insert_asset(server, "BENCH-SSH", host="127.0.0.1", port=port, username=USER, auth_kind="key",
                         key_path=key, options_json='{"autoAcceptUnknownHost":true}')
            sid = server.call("session_connect", {"args": {"assetId": "BENCH-SSH"}})["id"]
            ref, ref_tty = ssh_cat(port, key, path), ssh_cat(port, key, path, tty=True)
            ours = tab_cat(server, sid, path)
            print(f"cat {mib} MiB in an SSH tab to 1 client: {ours / 2**20:.1f} MiB/s   "
                  f"ssh cat > /dev/null: {ref / 2**20:.1f} MiB/s   ratio: {ours / ref:.2f}   "
                  f"(ssh -tt, remote terminal: {ref_tty / 2**20:.1f} MiB/s, ratio {ours / ref_tty:.2f})")
        finally:
            server.stop()


if __name__ == "__main__":
    main()
