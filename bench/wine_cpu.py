"""CPU time of the Linux processes that make up one PC, that is one Wine prefix.

Under Wine every Windows program of a prefix is a Linux process whose environment
holds that WINEPREFIX, beside the prefix's wineserver and Wine's own services.
The process that started a program may be a wrapper, so a program is found by
its name among the prefix's processes rather than by the pid that started it.
Standard library only; reads /proc, so Linux only.
"""

import os

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def prefix_processes(prefix):
    """{pid: program name} of the live processes started with WINEPREFIX=prefix."""
    wanted = b"WINEPREFIX=" + os.fsencode(prefix)
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if wanted not in _read("/proc/%s/environ" % entry).split(b"\0"):
                continue
            argv0 = _read("/proc/%s/cmdline" % entry).split(b"\0")[0]
        except OSError:  # gone, or not ours
            continue
        # Wine shows a Windows program's argv[0] as a Windows path.
        found[int(entry)] = os.fsdecode(argv0).replace("\\", "/").rsplit("/", 1)[-1]
    return found


def cpu_seconds(pid):
    """User + system CPU time of a process and all its threads, or None once it is gone."""
    try:
        fields = _read("/proc/%d/stat" % pid).rsplit(b")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    except (OSError, IndexError, ValueError):
        return None


class PrefixCpu:
    """Samples the CPU time of one program and of its whole prefix."""

    def __init__(self, prefix, program):
        self.prefix = prefix
        named = [pid for pid, name in prefix_processes(prefix).items()
                 if name.lower() == program.lower()]
        if len(named) != 1:
            raise RuntimeError("expected one %s in %s, found pids %s" % (program, prefix, named))
        self.pid = named[0]

    def sample(self):
        """{pid: (name, CPU seconds)} of every process of the prefix now."""
        taken = {}
        for pid, name in prefix_processes(self.prefix).items():
            seconds = cpu_seconds(pid)
            if seconds is not None:
                taken[pid] = (name, seconds)
        return taken

    @staticmethod
    def spent(before, after):
        """{pid: (name, CPU seconds spent between two samples)}; a new process counts from 0."""
        return {pid: (name, seconds - before.get(pid, (name, 0.0))[1])
                for pid, (name, seconds) in after.items()}
