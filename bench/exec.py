"""Exec against a fast peer, side by side in one run.

    PYTHONPATH=build/python:tests python3 bench/exec.py [--quick]

The exec routes are served by bench/fastpeer.py in a child process, built so
that the peer does not bound what a client can show (curl on its stream
route is printed too). Both sides of every comparison run in turns, and each
figure is min / median / max over the rounds. Sections:

1. round trips: sequential `run_to_completion(["true"])` (start, the output
   stream to its exit event, the acknowledgment) against a plain aiohttp
   client sending the same three requests over its keep-alive pool; ms per
   run, and the ratio of the medians quorvel / aiohttp (goal: at most 0.7),
   with the runtime's usual worker count and with one, each in a child
   process of the same kind;
   then the connections the peer accepted for a whole series of our runs
   from a new session (goal: one);
2. throughput: 256 MiB of output read from the stream route by
   `ExecHandle.stream()` (in a child process, with the runtime's usual
   worker count and with one worker) and by curl, each side timed from its
   request on a connection already up (curl by its own clock, without its
   process start and TLS handshake); MiB/s of output, and the ratio of the
   medians quorvel / curl (goal: at least 0.95 with the usual workers, 0.8
   with one); curl's rate in MiB/s of the response body it carries (goal: at
   least 500); then the same with the usual workers while eight busy loops
   (processes that each keep a core busy) run beside it (goal: at least
   0.85);
   then how busy the peer is at curl's pace: the CPU time of its processes
   per GiB of output while curl reads 1 GiB, over curl's time per GiB (its
   stream is written by one thread: near 1, the peer bounds the rows above);
   then the CPU time each side spends per GiB of output: 1 GiB read by each,
   the user and system time of the process (our child, all its threads;
   curl) from its usage as it ends, less that of the same process reading an
   empty stream (start-up, connection, exit); the ratio of the medians
   quorvel / curl (goal: at most 1.4: the base64 and the event framing are
   work curl does not do);
   then 1, 2, 4 and 8 streams of 128 MiB each at once: ours on threads of one
   child process (one session, its connections opened by a first round of
   empty streams), against as many curl processes started together; MiB/s
   of output of all streams together, ours timed from the start of the
   streams to the end of the last, curl's as if every curl started at once
   (the longest of their own clocks), and the ratio of the medians quorvel /
   curl at each count (the peer runs as one process per CPU, so no one
   interpreter's lock bounds the streams; on 8 shared cores the curls, the
   peer's processes and the client still share the machine);
3. concurrency: 1,000 `run_to_completion_async` calls at once in one event
   loop of a fresh child process; all must complete; the growth of the
   peak RSS (VmHWM, reset just before) over the RSS before (goal: at most
   64 MiB);
4. soak: at least 100 streams cut at random offsets (the fake daemon of
   tests/fakes, in process, scripts the cuts); every byte arrives once, in
   order.
"""
from __future__ import annotations

import asyncio
import itertools
import json
import os
import random
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import (BusyLoops, FastPeerProcess, cpu_seconds, interleave, load, one_worker_env, ratio,  # noqa: E402
                    spread)
from fakes.tls import TestPKI  # noqa: E402

ROUND_TRIPS = 300
ROUNDS = 5
# A 256 MiB stream moves with whatever else the machine does: more rounds
# keep its medians steady.
STREAM_ROUNDS = 11
THROUGHPUT_BYTES = 256 << 20
BUSY_LOOPS = 8
CPU_BYTES = 1 << 30
# A process's CPU time moves by a tenth or more from run to run on a shared
# machine: five rounds keep the median of each side steady.
CPU_ROUNDS = 5
PEER_ROUNDS = 3
CONCURRENT_STREAMS = (1, 2, 4, 8)
CONCURRENT_BYTES = 128 << 20
CONCURRENT_ROUNDS = 5
CONCURRENT = 1000
SOAK_RUNS = 100
AIO_IDS = itertools.count()
BULK_IDS = itertools.count()


def status_kib(field: str) -> int:
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


# ---------------------------------------------------------------------------
# 1. round trips
# ---------------------------------------------------------------------------


def quorvel_round_trips(session, n: int) -> float:
    started = time.perf_counter()
    for _ in range(n):
        result = session.run_to_completion(["true"])
        assert result.ok, result
    return (time.perf_counter() - started) / n


async def aiohttp_round_trips(endpoint: str, token: str, ca: str, n: int) -> float:
    import aiohttp

    context = ssl.create_default_context(cafile=ca)
    headers = {"Authorization": f"Bearer {token}"}
    base = f"https://{endpoint}"
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(ssl=context), headers=headers) as http:
        async def one() -> None:
            exec_id = f"aio-{os.getpid()}-{next(AIO_IDS)}"
            body = {"exec_id": exec_id, "command": ["true"], "shell": False, "cwd": None, "env": {}, "user": None,
                    "group": None, "timeout_sec": None, "stdin": False, "reap_group_on_exit": False,
                    "inherit_image_env": False}
            async with http.post(f"{base}/v1/exec/start", json=body) as r:
                assert r.status == 200, await r.text()
                await r.read()
            exited = False
            async with http.get(f"{base}/v1/exec/{exec_id}/stream?offset=0",
                                headers={"accept": "text/event-stream"}) as r:
                async for line in r.content:
                    if line.startswith(b"event: exit"):
                        exited = True
            assert exited
            async with http.post(f"{base}/v1/exec/{exec_id}/ack") as r:
                record = await r.json()
                assert record["phase"] == "acked" and record["exit_code"] == 0

        await one()  # the connection, as our session has one from its warm-up
        started = time.perf_counter()
        for _ in range(n):
            await one()
        return (time.perf_counter() - started) / n


CHILD_ROUND_TRIPS = """
import os, sys, time
os.environ["SSL_CERT_FILE"] = sys.argv[3]
import quorvel
session = quorvel.Session.direct(sys.argv[1], sys.argv[2])
n = int(sys.argv[4])
for _ in range(10):
    session.run_to_completion(["true"])
started = time.perf_counter()
for _ in range(n):
    assert session.run_to_completion(["true"]).ok
print((time.perf_counter() - started) / n)
"""


def round_trips(quorvel, peer: FastPeerProcess, n: int) -> None:
    asyncio.run(aiohttp_round_trips(peer.endpoint, peer.token, peer.ca, 10))  # warm up
    batch = max(n // ROUNDS, 1)
    ms = lambda xs: [x * 1e3 for x in xs]  # noqa: E731

    # Both worker counts in a child process of the same kind, so the two
    # figures differ only in the workers.
    def ours(env) -> float:
        out = subprocess.run([sys.executable, "-c", CHILD_ROUND_TRIPS, peer.endpoint, peer.token, peer.ca, str(batch)],
                             env=env, check=True, capture_output=True, text=True)
        return float(out.stdout)

    for label, env in (("N workers", dict(os.environ)), ("1 worker ", one_worker_env())):
        ours_s, theirs = interleave(lambda: ours(env),
                                    lambda: asyncio.run(aiohttp_round_trips(peer.endpoint, peer.token, peer.ca, batch)),
                                    ROUNDS)
        print(f"round trips   {label}  ms per run (min / median / max of {ROUNDS} rounds of {batch}): "
              f"quorvel {spread(ms(ours_s), '{:.3f}')}   aiohttp {spread(ms(theirs), '{:.3f}')}   "
              f"ratio {ratio(ours_s, theirs):.2f} (goal <= 0.7)")
    fresh = quorvel.Session.direct(peer.endpoint, peer.token)
    before = peer.accepted()
    quorvel_round_trips(fresh, batch)
    opened = peer.accepted() - before - 1  # the count's own connection
    print(f"connections   a new session's series of {batch} runs: {opened} accepted by the peer (goal: 1)")


# ---------------------------------------------------------------------------
# 2. throughput
# ---------------------------------------------------------------------------

CHILD_STREAM = """
import os, sys, time
os.environ["SSL_CERT_FILE"] = sys.argv[3]
import quorvel
session = quorvel.Session.direct(sys.argv[1], sys.argv[2])
handle = session.run("true", exec_id=sys.argv[4])
size = int(sys.argv[5])
started = time.perf_counter()
total = 0
for item in handle.stream():
    if isinstance(item, quorvel.OutputChunk):
        total += len(item.data)
took = time.perf_counter() - started
assert total == size, total
print(took)
"""


def curl_stream_argv(peer: FastPeerProcess, exec_id: str, write_out: list) -> list:
    """curl reading an exec's stream route to /dev/null, printing `write_out`."""
    return ["curl", "-sS", "-N", "--cacert", peer.ca, "-H", f"Authorization: Bearer {peer.token}",
            "-H", "accept: text/event-stream", "-o", "/dev/null", "-w", " ".join(write_out),
            f"https://{peer.endpoint}/v1/exec/{exec_id}/stream?offset=0"]


def throughput(peer: FastPeerProcess, size: int) -> None:
    exec_id = f"bulk-{size}-{os.getpid()}"
    body_bytes = []

    def ours(env) -> float:
        out = subprocess.run([sys.executable, "-c", CHILD_STREAM, peer.endpoint, peer.token, peer.ca, exec_id,
                              str(size)], env=env, check=True, capture_output=True, text=True)
        return float(out.stdout)

    def curl() -> float:
        # Timed by curl's own clock from the moment the request is about to go
        # (the connection and TLS handshake done), as the quorvel child times
        # a stream on a connection already up.
        out = subprocess.run(curl_stream_argv(peer, exec_id, ["%{size_download}", "%{time_pretransfer}",
                                                              "%{time_total}"]),
                             check=True, capture_output=True, text=True)
        size_download, pretransfer, total = out.stdout.split()
        body_bytes.append(int(size_download))
        return float(total) - float(pretransfer)

    mib = size / (1 << 20)
    rate = lambda xs: [mib / x for x in xs]  # noqa: E731
    rows = (("N workers", dict(os.environ), 0, 0.95), ("1 worker ", one_worker_env(), 0, 0.8),
            (f"N workers, {BUSY_LOOPS} busy loops", dict(os.environ), BUSY_LOOPS, 0.85))
    for label, env, busy, goal in rows:
        # The loops stop by themselves should a round hang.
        with BusyLoops(busy, seconds=600):
            before = load()
            ours_s, curl_s = interleave(lambda: ours(env), curl, STREAM_ROUNDS, warm_up=True)
        body_mib = body_bytes[-1] / (1 << 20)
        print(f"throughput    {label}  MiB/s of output (min / median / max of {STREAM_ROUNDS}): "
              f"quorvel {spread(rate(ours_s), '{:.0f}')}   curl {spread(rate(curl_s), '{:.0f}')}   "
              f"ratio {ratio(curl_s, ours_s):.2f} (goal >= {goal})   curl's body rate "
              f"{spread([body_mib / x for x in curl_s], '{:.0f}')} MiB/s (goal >= 500)   load before {before}")


def peer_headroom(peer: FastPeerProcess, size: int, rounds: int) -> None:
    """How busy the peer is at curl's pace: its CPU time (all its processes)
    while curl reads `size` bytes of output, over curl's time for them. The
    stream is written by one thread, so near 1 the peer, not the client,
    bounds the throughput rows."""
    exec_id = f"bulk-{size}-headroom-{os.getpid()}"
    gib = size / (1 << 30)
    peer_s, curl_s = [], []
    for _ in range(rounds):
        before = peer.cpu_seconds()
        out = subprocess.run(curl_stream_argv(peer, exec_id, ["%{time_pretransfer}", "%{time_total}"]),
                             check=True, capture_output=True, text=True)
        peer_s.append((peer.cpu_seconds() - before) / gib)
        pretransfer, total = map(float, out.stdout.split())
        curl_s.append((total - pretransfer) / gib)
    print(f"peer          CPU seconds per GiB of output while curl reads {gib:g} GiB (min / median / max of {rounds}): "
          f"{spread(peer_s)}   curl's seconds per GiB {spread(curl_s)}   busy share of the peer's thread "
          f"{ratio(peer_s, curl_s):.2f} (near 1: the peer bounds the throughput rows)   load {load()}")


def cpu_per_gib(peer: FastPeerProcess, size: int, rounds: int) -> None:
    tags = itertools.count()
    gib = size / (1 << 30)

    def ours(n: int) -> tuple:
        exec_id = f"bulk-{n}-cpu-{os.getpid()}-{next(tags)}"
        user, system, _ = cpu_seconds([sys.executable, "-c", CHILD_STREAM, peer.endpoint, peer.token, peer.ca,
                                       exec_id, str(n)])
        return user, system

    def curl(n: int) -> tuple:
        exec_id = f"bulk-{n}-cpu-{os.getpid()}-{next(tags)}"
        user, system, _ = cpu_seconds(curl_stream_argv(peer, exec_id, ["%{size_download}"]))
        return user, system

    def per_gib(side):
        def one() -> tuple:
            full, empty = side(size), side(0)
            return (full[0] - empty[0]) / gib, (full[1] - empty[1]) / gib
        return one

    before = load()
    ours_s, curl_s = interleave(per_gib(ours), per_gib(curl), rounds)
    total = lambda xs: [user + system for user, system in xs]  # noqa: E731
    user = lambda xs: [u for u, _ in xs]  # noqa: E731
    print(f"cpu per GiB   CPU seconds per GiB of output, user + system, start-up subtracted (min / median / max of "
          f"{rounds} of {gib:g} GiB): quorvel {spread(total(ours_s))} (user {spread(user(ours_s))})   "
          f"curl {spread(total(curl_s))} (user {spread(user(curl_s))})   "
          f"ratio {ratio(total(ours_s), total(curl_s)):.2f} (goal <= 1.4)   load before {before}")


CHILD_STREAMS = """
import os, sys, threading, time
os.environ["SSL_CERT_FILE"] = sys.argv[3]
import quorvel
session = quorvel.Session.direct(sys.argv[1], sys.argv[2])
n, size, tag = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]

def drain(handle, totals, i):
    total = 0
    for item in handle.stream():
        if isinstance(item, quorvel.OutputChunk):
            total += len(item.data)
    totals[i] = total

def at_once(ids):
    handles = [session.run("true", exec_id=exec_id) for exec_id in ids]
    totals = [0] * len(ids)
    threads = [threading.Thread(target=drain, args=(h, totals, i)) for i, h in enumerate(handles)]
    started = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - started, totals

at_once([f"warm-{tag}-{i}" for i in range(n)])  # the session's connections, one per stream
took, totals = at_once([f"bulk-{size}-{tag}-{i}" for i in range(n)])
assert totals == [size] * n, totals
print(took)
"""


def concurrent_streams(peer: FastPeerProcess, size: int, rounds: int) -> None:
    tags = itertools.count()

    def ours(n: int) -> float:
        out = subprocess.run([sys.executable, "-c", CHILD_STREAMS, peer.endpoint, peer.token, peer.ca, str(n),
                              str(size), f"{os.getpid()}-{next(tags)}"], check=True, capture_output=True, text=True)
        return float(out.stdout)

    def curl(n: int) -> float:
        tag = f"{os.getpid()}-{next(tags)}"
        runs = [subprocess.Popen(["curl", "-sS", "-N", "--cacert", peer.ca, "-H", f"Authorization: Bearer {peer.token}",
                                  "-H", "accept: text/event-stream", "-o", "/dev/null",
                                  "-w", "%{time_pretransfer} %{time_total}",
                                  f"https://{peer.endpoint}/v1/exec/bulk-{size}-{tag}-{i}/stream?offset=0"],
                                 stdout=subprocess.PIPE, text=True) for i in range(n)]
        spans = []
        for run in runs:
            out, _ = run.communicate()
            assert run.returncode == 0
            pretransfer, total = map(float, out.split())
            spans.append(total - pretransfer)
        return max(spans)

    mib = size / (1 << 20)
    for n in CONCURRENT_STREAMS:
        ours_s, curl_s = interleave(lambda: ours(n), lambda: curl(n), rounds, warm_up=True)
        rate = lambda xs: [n * mib / x for x in xs]  # noqa: E731
        print(f"concurrent    {n} stream{'s' if n > 1 else ' '} of {mib:.0f} MiB   MiB/s of output in all (min / median / "
              f"max of {rounds}): quorvel {spread(rate(ours_s), '{:.0f}')}   curl x{n} {spread(rate(curl_s), '{:.0f}')}   "
              f"ratio {ratio(curl_s, ours_s):.2f}")


# ---------------------------------------------------------------------------
# 3. concurrency
# ---------------------------------------------------------------------------

CHILD_CONCURRENCY = """
import asyncio, json, os, sys, time
sys.path.insert(0, {bench!r})
os.environ["SSL_CERT_FILE"] = sys.argv[3]
import quorvel
from exec import status_kib
session = quorvel.Session.direct(sys.argv[1], sys.argv[2])
n = int(sys.argv[4])
session.run_to_completion(["true"])  # the runtime and its pools exist before the baseline
before = status_kib("VmRSS")
with open("/proc/self/clear_refs", "w") as fh:
    fh.write("5")  # the peak restarts from here

async def main():
    started = time.perf_counter()
    results = await asyncio.gather(*(session.run_to_completion_async(["true"]) for _ in range(n)))
    return results, time.perf_counter() - started

results, took = asyncio.run(main())
done = sum(1 for r in results if r.ok and r.posix_exit_code == 0 and not r.synthesized)
print(json.dumps({{"done": done, "took": took, "before": before, "peak": status_kib("VmHWM"),
                  "after": status_kib("VmRSS")}}))
"""


def concurrency(peer: FastPeerProcess, n: int) -> None:
    script = CHILD_CONCURRENCY.format(bench=str(Path(__file__).resolve().parent))
    runs = []
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", script, peer.endpoint, peer.token, peer.ca, str(n)], check=True,
                             capture_output=True, text=True)
        runs.append(json.loads(out.stdout))
        assert runs[-1]["done"] == n, runs[-1]
    growth = [(r["peak"] - r["before"]) / 1024 for r in runs]
    print(f"concurrency   {n}/{n} run_to_completion_async completed in "
          f"{spread([r['took'] for r in runs], '{:.2f}')} s (min / median / max of 3 processes)   "
          f"peak RSS growth {spread(growth, '{:.1f}')} MiB (goal <= 64)   "
          f"RSS after {spread([(r['after'] - r['before']) / 1024 for r in runs], '{:.1f}')} MiB")


# ---------------------------------------------------------------------------
# 4. soak
# ---------------------------------------------------------------------------


def soak(quorvel, pki: TestPKI, tmp: Path, runs: int) -> None:
    from fakes.daemon import FakeDaemon

    root = tmp / "soak"
    root.mkdir()
    daemon = FakeDaemon(pki.server_context(), root=root).start()
    try:
        session = quorvel.Session.direct(daemon.endpoint, daemon.agent_token)
        expected = "".join(f"{i}\n" for i in range(1, 5001)).encode()
        rng = random.Random(7)
        started = time.perf_counter()
        cuts = 0
        for run in range(runs):
            handle = session.run("seq 1 5000", shell=True)
            for _ in range(rng.randrange(1, 3)):
                daemon.cut_stream_after(rng.randrange(0, len(expected)), count="output")
                cuts += 1
            if rng.random() < 0.3:
                daemon.cut_stream_after(rng.randrange(1, 2000), count="body", mode=rng.choice(["close", "reset"]))
                cuts += 1
            at, data = 0, []
            for item in handle.stream():
                if isinstance(item, quorvel.OutputChunk):
                    assert item.offset == at, (run, item, at)
                    at = item.end
                    data.append(item.data)
            assert b"".join(data) == expected, run
            handle.ack()
            daemon.clear_scripts()
        print(f"soak          {runs} streams, {cuts} cuts at random offsets: no byte lost or repeated "
              f"({time.perf_counter() - started:.1f} s)")
    finally:
        daemon.stop()


def main() -> None:
    quick = "--quick" in sys.argv
    with tempfile.TemporaryDirectory() as tmp_name:
        tmp = Path(tmp_name)
        pki = TestPKI(tmp / "pki")  # the in-process daemon's
        peer = FastPeerProcess(tmp / "peer-pki")
        bundle = tmp / "trusted.pem"
        bundle.write_bytes(Path(peer.ca).read_bytes() + pki.ca_file.read_bytes())
        os.environ["SSL_CERT_FILE"] = str(bundle)
        peer.ca = str(bundle)
        import quorvel

        try:
            print(f"load average before: {load()}")
            round_trips(quorvel, peer, 60 if quick else ROUND_TRIPS)
            throughput(peer, (32 << 20) if quick else THROUGHPUT_BYTES)
            peer_headroom(peer, (256 << 20) if quick else CPU_BYTES, 1 if quick else PEER_ROUNDS)
            cpu_per_gib(peer, (256 << 20) if quick else CPU_BYTES, 1 if quick else CPU_ROUNDS)
            concurrent_streams(peer, (16 << 20) if quick else CONCURRENT_BYTES, 3 if quick else CONCURRENT_ROUNDS)
            concurrency(peer, 100 if quick else CONCURRENT)
        finally:
            peer.close()
        soak(quorvel, pki, tmp, 10 if quick else SOAK_RUNS)
        print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
