"""What the benchmarks share: a stopwatch, both sides of a comparison run in
turns, and every figure printed as min / median / max."""
from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable

BENCH = Path(__file__).resolve().parent


class Stopwatch:
    """Times a with block: `with Stopwatch() as watch: ...`, then `watch.seconds`."""

    def __enter__(self) -> "Stopwatch":
        self.seconds = 0.0
        self._started = time.perf_counter()
        return self

    def __exit__(self, *exc) -> None:
        self.seconds = time.perf_counter() - self._started


def per_call_us(fn: Callable[[], object], n: int) -> float:
    """Microseconds per call of fn, over n calls in a row."""
    with Stopwatch() as watch:
        for _ in range(n):
            fn()
    return watch.seconds / n * 1e6


def interleave(ours: Callable[[], float], theirs: Callable[[], float], rounds: int, warm_up: bool = False) -> tuple:
    """Runs the two sides in turns, the side that goes first alternating from
    round to round, and returns the two lists of samples. With `warm_up`, one
    round of each side runs first and is not counted (a first transfer meets
    cold caches and buffers on either side)."""
    if warm_up:
        ours()
        theirs()
    a, b = [], []
    for r in range(rounds):
        if r % 2 == 0:
            a.append(ours())
            b.append(theirs())
        else:
            b.append(theirs())
            a.append(ours())
    return a, b


def spread(samples: list, fmt: str = "{:.2f}") -> str:
    """"min / median / max" of the samples."""
    return " / ".join(fmt.format(v) for v in (min(samples), statistics.median(samples), max(samples)))


def load() -> str:
    """The machine's load averages over 1, 5 and 15 minutes: the figures of a
    shared machine move with them."""
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def ratio(ours: list, theirs: list) -> float:
    """ours / theirs, of the medians."""
    return statistics.median(ours) / statistics.median(theirs)


class FastPeerProcess:
    """bench/fastpeer.py in child processes: interpreters of their own, so the
    peer never competes with the client for a GIL, one per CPU sharing the
    listening socket, so concurrent streams do not share one either."""

    def __init__(self, pki_dir: Path) -> None:
        self.proc = subprocess.Popen([sys.executable, str(BENCH / "fastpeer.py"), str(pki_dir)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.endpoint, self.token, self.ca = info["endpoint"], info["token"], info["ca"]

    def accepted(self) -> int:
        """Connections the peer has accepted so far."""
        import ssl
        import urllib.request

        context = ssl.create_default_context(cafile=self.ca)
        with urllib.request.urlopen(f"https://{self.endpoint}/_stats", context=context) as reply:
            return json.loads(reply.read())["accepted"]

    def cpu_seconds(self) -> float:
        """User and system CPU seconds all the peer's processes have used so far."""
        ticks = os.sysconf("SC_CLK_TCK")
        pid = self.proc.pid
        with open(f"/proc/{pid}/task/{pid}/children") as fh:
            pids = [pid] + [int(child) for child in fh.read().split()]
        total = 0
        for one in pids:
            with open(f"/proc/{one}/stat") as fh:
                fields = fh.read().rpartition(")")[2].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        return total / ticks

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(30)


class BusyLoops:
    """`count` processes that each keep a core busy, for at most `seconds`
    (they stop by themselves), while a with block runs: the machine a
    benchmark meets when others use it."""

    def __init__(self, count: int, seconds: float) -> None:
        self.count, self.seconds = count, seconds

    def __enter__(self) -> "BusyLoops":
        spin = f"import time\nend = time.monotonic() + {self.seconds}\nwhile time.monotonic() < end:\n    pass\n"
        self.loops = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(self.count)]
        return self

    def __exit__(self, *exc) -> None:
        for loop in self.loops:
            loop.kill()
            loop.wait()


def cpu_seconds(argv: list, env=None) -> tuple:
    """Runs argv to its end and returns (user, system) CPU seconds of the
    process (its threads, and children it waited for) and its stdout."""
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, text=True)
    out = proc.stdout.read()
    proc.stdout.close()
    _, status, usage = os.wait4(proc.pid, 0)  # reaped here, with its usage
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, argv)
    return usage.ru_utime, usage.ru_stime, out


def one_worker_env() -> dict:
    """The environment of a child whose runtime builds one worker: the CPU
    count the runtime asks for is answered by a two-line preload."""
    shim_dir = Path(tempfile.gettempdir()) / f"quorvel-bench-{os.getuid()}"
    shim_dir.mkdir(exist_ok=True)
    shim = shim_dir / "one_cpu.so"
    if not shim.exists():
        source = shim_dir / "one_cpu.c"
        source.write_text("int get_nprocs(void) { return 1; }\nint get_nprocs_conf(void) { return 1; }\n")
        subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", str(shim), str(source)], check=True)
    return {**os.environ, "LD_PRELOAD": str(shim)}
