"""fs_upload and fs_download of one file through the real server (RPC, SSH
session, progress events on) next to OpenSSH's `sftp -b` put and get against
the same sshd with the same key. One run each; files on tmpfs so the disk
plays no part; every copy is checked by SHA-256. sftp's own start and login
are taken out of its times by subtracting a batch that transfers nothing;
ours include the RPC round trip.

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/files_transfer.py [MiB, default 256]
Needs root (the sshd of the end-to-end tests).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import proc_cost  # noqa: E402
from conftest import Server  # noqa: E402
from peers import USER, insert_asset, run_sshd, sha256  # noqa: E402


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    scratch = tempfile.mkdtemp(prefix="pelorix-files-bench-", dir="/dev/shm")
    os.chmod(scratch, 0o755)
    try:
        with run_sshd() as (port, d), tempfile.TemporaryDirectory() as server_dir:
            shutil.chown(scratch, USER)  # the SSH user writes the uploads
            key = os.path.join(d, "client_ed25519")
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True, timeout=60)
            os.rename(key + ".pub", os.path.join(d, "authorized_keys"))
            source = os.path.join(scratch, "source.bin")
            with open(source, "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(1 << 20))
            os.chmod(source, 0o644)
            want = sha256(source)
            paths = {k: os.path.join(scratch, k) for k in ("up", "down", "ref_up", "ref_down")}

            def check(path, what):
                assert sha256(path) == want, f"{what}: wrong copy"
                os.unlink(path)

            server = Server(server_dir)
            try:
                insert_asset(server, "BENCH-FILES", host="127.0.0.1", port=port, username=USER, auth_kind="key",
                             key_path=key, options_json='{"autoAcceptUnknownHost":true}')
                sid = server.call("session_connect", {"args": {"assetId": "BENCH-FILES"}})["id"]
                server.call("fs_list", {"sessionId": sid, "path": scratch})  # SFTP started before timing
                before = proc_cost.of_pid(server.proc.pid)
                up = timed(lambda: server.call("fs_upload", {"sessionId": sid, "localPath": source,
                                                              "remotePath": paths["up"]}))
                middle = proc_cost.of_pid(server.proc.pid)
                check(paths["up"], "fs_upload")
                down = timed(lambda: server.call("fs_download", {"sessionId": sid, "remotePath": source,
                                                                  "localPath": paths["down"]}))
                costs = {"up": middle - before, "down": proc_cost.of_pid(server.proc.pid) - middle}
                check(paths["down"], "fs_download")
            finally:
                server.stop()

            def sftp(commands):
                batch = os.path.join(d, "batch")
                with open(batch, "w") as f:
                    f.write(commands + "\n")
                argv = ["sftp", "-q", "-b", batch, "-i", key, "-P", str(port), "-o", "StrictHostKeyChecking=no",
                        "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", f"{USER}@127.0.0.1"]
                return timed(lambda: subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, timeout=600))

            sftp("pwd")  # warm-up
            login = sorted(sftp("pwd") for _ in range(5))[2]
            before = proc_cost.of_children()
            ref_up = sftp(f"put {source} {paths['ref_up']}") - login
            middle = proc_cost.of_children()
            check(paths["ref_up"], "sftp put")
            ref_down = sftp(f"get {source} {paths['ref_down']}") - login
            costs.update({"ref up": middle - before, "ref down": proc_cost.of_children() - middle})
            check(paths["ref_down"], "sftp get")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    mb = mib * (1 << 20) / 1e6
    print(f"  {mib} MiB, one run, SHA-256 checked; sftp less its start and login ({login * 1000:.0f} ms)")
    for key, ours, ref, verb in (("up", up, ref_up, "put"), ("down", down, ref_down, "get")):
        print(f"  fs_{key}load: {mb / ours:7.1f} MB/s   sftp {verb} {mb / ref:7.1f} MB/s   ratio {ref / ours:.2f} "
              "(goal >= 1.0)")
        print(f"    ours {costs[key].per_mib(mib)}   sftp {verb} (login included) {costs['ref ' + key].per_mib(mib)}")
    print("  (ratio ours/sftp: higher is better)")


if __name__ == "__main__":
    main()
