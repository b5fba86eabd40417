"""Peak memory of large /rpc bodies per MiB of body, each on a fresh server:
an array of small integers that the command reads (terminal_write's bytes)
and one in a member that no parameter names.

Usage: PELORIX_BIN=build/pelorix-server /usr/bin/python3 bench/request_memory.py [MiB]
"""
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from conftest import Server  # noqa: E402
from peers import MIB, TERMINAL_WRITE, array_body, post, reset_peak, status_kib  # noqa: E402

GOAL_PER_MIB = 5.0

SHAPES = {
    "terminal_write bytes": (TERMINAL_WRITE, b"0", b"]}}}"),
    "unknown member of zeros": (b'{"cmd":"asset_list","args":{"unknown":[', b"0", b"]}}"),
}


def peak_per_mib(head, element, tail, size):
    with tempfile.TemporaryDirectory() as tmp:
        s = Server(tmp)
        try:
            s.healthz()
            idle = status_kib(s.proc.pid, "VmRSS")
            reset_peak(s.proc.pid)
            status, _ = post(s.port, array_body(head, element, tail, size))
            assert status == 200, status
            return (status_kib(s.proc.pid, "VmHWM") - idle) / 1024 / (size / MIB)
        finally:
            s.stop()


def main():
    size = int(sys.argv[1]) * MIB if len(sys.argv) > 1 else 64 * MIB
    for name, (head, element, tail) in SHAPES.items():
        growth = peak_per_mib(head, element, tail, size)
        verdict = "ok" if growth <= GOAL_PER_MIB else "OVER"
        print(f"{name}, {size // MIB} MiB array body: peak +{growth:.2f} MiB per MiB   goal <= {GOAL_PER_MIB}: {verdict}")


if __name__ == "__main__":
    main()
