"""What a transfer costs a process beyond its bytes: wake-ups (voluntary
context switches, summed over every thread: each is a thread that slept and
had to be woken, a hand-off) and CPU time. Read from /proc for a running
process, and from getrusage for this process's finished children (the
reference programs), so both sides of a comparison are counted alike.
"""
import os
import resource
from dataclasses import dataclass

TICKS = os.sysconf("SC_CLK_TCK")


@dataclass
class Cost:
    wakeups: int
    cpu: float  # seconds

    def __sub__(self, other):
        return Cost(self.wakeups - other.wakeups, self.cpu - other.cpu)

    def __add__(self, other):
        return Cost(self.wakeups + other.wakeups, self.cpu + other.cpu)

    def per_mib(self, mib):
        return f"{self.wakeups / mib:.0f} wake-ups/MiB, {self.cpu / mib * 1024:.1f} CPU s/GiB"


def of_pid(pid):
    """Wake-ups of the threads alive now, CPU of the whole process so far."""
    wakeups = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        wakeups += int(line.split()[1])
        except FileNotFoundError:  # the thread ended meanwhile
            pass
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return Cost(wakeups, (int(fields[11]) + int(fields[12])) / TICKS)


def of_children():
    """Everything this process's children (and theirs) cost once waited for."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return Cost(r.ru_nvcsw, r.ru_utime + r.ru_stime)
