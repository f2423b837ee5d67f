"""Exec against the fake guest daemon, side by side in one run.

    PYTHONPATH=build/python:tests python3 bench/exec.py [--quick]

The daemon runs in a child process (its own interpreter), so neither client
competes with it for a GIL. Sections:

1. round trips: sequential `run_to_completion(["true"])` (start, the output
   stream to its exit event, the acknowledgment) against a plain aiohttp
   client sending the same three requests over a keep-alive pool; seconds
   each and the ratio quorvel / aiohttp (goal: at most 0.7);
2. throughput: 256 MiB of output of a finished exec read from the stream
   route by `ExecHandle.stream()` and by curl; MiB/s each and the ratio
   quorvel / curl (goal: at least 0.8);
3. concurrency: 1,000 `run_to_completion_async` calls at once in one event
   loop; all must complete; the growth of this process's RSS;
4. soak: at least 100 streams cut at random offsets (an in-process daemon
   scripts the cuts); every byte arrives once, in order.
"""
from __future__ import annotations

import asyncio
import itertools
import json
import os
import random
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from fakes.tls import TestPKI  # noqa: E402

ROUND_TRIPS = 300
THROUGHPUT_BYTES = 256 << 20
CONCURRENT = 1000
SOAK_RUNS = 100
AIO_IDS = itertools.count()


# ---------------------------------------------------------------------------
# the daemon in a child process
# ---------------------------------------------------------------------------

SERVE = """
import json, sys
from pathlib import Path
sys.path.insert(0, {tests!r})
from fakes.daemon import FakeDaemon
from fakes.server import _HTTPServer
from fakes.tls import TestPKI
_HTTPServer.request_queue_size = 2048  # a thousand clients connect at once
pki = TestPKI(Path({pki!r}))
root = Path({root!r})
root.mkdir(exist_ok=True)
daemon = FakeDaemon(pki.server_context(), root=root).start()
daemon.output_buffer_bytes = daemon.max_output_bytes = {cap}
print(json.dumps({{"endpoint": daemon.endpoint, "token": daemon.agent_token, "ca": str(pki.ca_file)}}), flush=True)
sys.stdin.read()
daemon.stop()
"""


class ChildDaemon:
    def __init__(self, tmp: Path, pki_dir: Path) -> None:
        script = SERVE.format(tests=str(Path(__file__).resolve().parents[1] / "tests"), pki=str(pki_dir),
                              root=str(tmp / "guest"), cap=THROUGHPUT_BYTES + (16 << 20))
        self.proc = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        info = json.loads(self.proc.stdout.readline())
        self.endpoint, self.token, self.ca = info["endpoint"], info["token"], info["ca"]

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(30)


def rss_kib() -> int:
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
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
    return time.perf_counter() - started


async def aiohttp_round_trips(endpoint: str, token: str, ca: str, n: int) -> float:
    import aiohttp

    context = ssl.create_default_context(cafile=ca)
    headers = {"Authorization": f"Bearer {token}"}
    base = f"https://{endpoint}"
    async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(ssl=context), headers=headers) as http:
        started = time.perf_counter()
        for _ in range(n):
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
        return time.perf_counter() - started


def round_trips(quorvel, daemon: ChildDaemon, ca: str, n: int) -> None:
    session = quorvel.Session.direct(daemon.endpoint, daemon.token)
    quorvel_round_trips(session, 10)  # warm up both
    asyncio.run(aiohttp_round_trips(daemon.endpoint, daemon.token, ca, 10))
    ours, theirs = [], []
    for _ in range(3):
        ours.append(quorvel_round_trips(session, n // 3))
        theirs.append(asyncio.run(aiohttp_round_trips(daemon.endpoint, daemon.token, ca, n // 3)))
    q, a = sum(ours), sum(theirs)
    print(f"round trips   quorvel {q:7.2f} s   aiohttp {a:7.2f} s   for {n // 3 * 3} runs "
          f"({q / (n // 3 * 3) * 1e3:.2f} vs {a / (n // 3 * 3) * 1e3:.2f} ms each)   ratio {q / a:.2f} (goal <= 0.7)")


# ---------------------------------------------------------------------------
# 2. throughput
# ---------------------------------------------------------------------------


def throughput(quorvel, daemon: ChildDaemon, ca: str, size: int) -> None:
    session = quorvel.Session.direct(daemon.endpoint, daemon.token)
    # The record of this exec holds all its output, so it is never read: the
    # first stream, which ends at the exit event, is the wait.
    handle = session.run(f"yes | head -c {size}", shell=True)
    for item in handle.stream():
        pass
    assert isinstance(item, quorvel.Exit) and item.exit_code == 0 and item.offset == size, item

    def ours() -> float:
        started = time.perf_counter()
        total = 0
        for item in handle.stream():
            if isinstance(item, quorvel.OutputChunk):
                total += len(item.data)
            else:
                assert isinstance(item, quorvel.Exit), item
        took = time.perf_counter() - started
        assert total == size, total
        return took

    def curl() -> float:
        url = f"https://{daemon.endpoint}/v1/exec/{handle.exec_id}/stream?offset=0"
        started = time.perf_counter()
        out = subprocess.run(["curl", "-sS", "-N", "--cacert", ca, "-H", f"Authorization: Bearer {daemon.token}",
                              "-H", "accept: text/event-stream", "-o", "/dev/null", "-w", "%{size_download}", url],
                             check=True, capture_output=True, text=True)
        took = time.perf_counter() - started
        assert int(out.stdout) > size, out.stdout  # base64 in SSE frames: about 4/3 of the bytes
        return took

    ours_s, curl_s = [], []
    for _ in range(3):
        ours_s.append(ours())
        curl_s.append(curl())
    mib = size / (1 << 20)
    q, c = mib / min(ours_s), mib / min(curl_s)
    print(f"throughput    quorvel {q:7.1f} MiB/s   curl {c:7.1f} MiB/s   for {mib:.0f} MiB   "
          f"ratio {q / c:.2f} (goal >= 0.8)")


# ---------------------------------------------------------------------------
# 3. concurrency
# ---------------------------------------------------------------------------


def concurrency(quorvel, daemon: ChildDaemon, n: int) -> None:
    session = quorvel.Session.direct(daemon.endpoint, daemon.token)
    session.run_to_completion(["true"])  # the runtime and its pools exist before the baseline
    before = rss_kib()

    async def main():
        started = time.perf_counter()
        results = await asyncio.gather(*(session.run_to_completion_async(["true"]) for _ in range(n)))
        return results, time.perf_counter() - started

    results, took = asyncio.run(main())
    after = rss_kib()
    done = sum(1 for r in results if r.ok and r.posix_exit_code == 0 and not r.synthesized)
    print(f"concurrency   {done}/{n} run_to_completion_async completed in {took:.1f} s   "
          f"RSS {before / 1024:.1f} -> {after / 1024:.1f} MiB (+{(after - before) / 1024:.1f} MiB)")
    assert done == n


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
        daemon = ChildDaemon(tmp, tmp / "child-pki")
        bundle = tmp / "trusted.pem"
        bundle.write_bytes(Path(daemon.ca).read_bytes() + pki.ca_file.read_bytes())
        os.environ["SSL_CERT_FILE"] = str(bundle)
        import quorvel

        try:
            round_trips(quorvel, daemon, daemon.ca, 60 if quick else ROUND_TRIPS)
            throughput(quorvel, daemon, daemon.ca, (32 << 20) if quick else THROUGHPUT_BYTES)
            concurrency(quorvel, daemon, 100 if quick else CONCURRENT)
        finally:
            daemon.close()
        soak(quorvel, pki, tmp, 10 if quick else SOAK_RUNS)


if __name__ == "__main__":
    main()
