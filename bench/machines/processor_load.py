"""What the machine benchmarks measure beside time: the processor time the
processes along a path spend on it, and a busy loop on every processor of
the machine, started and ended by the benchmark, for a phase "under load"."""

import os
import resource
import subprocess
import sys

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def processor_seconds(pids):
    """User and system time so far of the processes `pids` (all their
    threads), in seconds; a process gone counts 0."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                # The name in parentheses may hold spaces: fields count from its end.
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / TICKS_PER_SECOND


def children_seconds():
    """User and system time of this process's children that ended (and were
    waited for) so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class ProcessorTime:
    """The processor time the running processes `pids` and the children this
    script runs and waits for in between spend from its start to `seconds()`."""

    def __init__(self, pids):
        self.pids = list(pids)
        self.start = processor_seconds(self.pids) + children_seconds()

    def seconds(self):
        return processor_seconds(self.pids) + children_seconds() - self.start


# A busy machine must not cost a ratio more than this share of its quiet value.
KEPT_UNDER_LOAD = 0.7


def kept_under_load(quiet, loaded, at_most=False):
    """The share of its quiet value a ratio kept under load, the better the
    higher: a time's ratio (`at_most`) counts the other way up."""
    if not quiet or not loaded:
        return 0
    return quiet / loaded if at_most else loaded / quiet


class BusyLoops:
    """With `with`: one process spinning in a loop on every processor of the
    machine, at the ordinary priority, until the end of the block."""

    def __init__(self, count=None):
        self.count = count or os.cpu_count() or 1
        self.loops = []

    def __enter__(self):
        for _ in range(self.count):
            self.loops.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
        return self

    def __exit__(self, *_):
        for loop in self.loops:
            loop.kill()
        for loop in self.loops:
            loop.wait()
        self.loops = []
