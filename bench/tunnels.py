"""Tunnel throughput and memory, side by side with websocat in one run.

    PYTHONPATH=build/python python3 bench/tunnels.py [--gib 1] [--rounds 3]

Rows (min / median / max over the rounds; the sides of a comparison run in
turns):

1. 1 GiB to a loopback sink through a plain tunnel whose far end is
   `websocat --binary ws-l:` relaying to the sink, against websocat's own
   client (`tcp-l:` to `ws://`) over that same far end (goal: ratio >= 1.0),
   and against a direct loopback copy to the sink (reported; the websocat far
   end bounds both tunnel sides).
2. Verified throughput through the fake daemon (Noise transport both ways).
3. 200 concurrent verified connections through one tunnel, each echoing
   1 MiB: all must complete; RSS growth per connection (goal: under 1 MiB).
4. 512 MiB through a verified tunnel whose reader stalls 3 s, the local
   client's and the daemon's in turn: RSS growth (goal: under 16 MiB).

The sink, the writer and the echo service run in child processes, so they
never compete with the measured process for its interpreter lock.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

from common import Stopwatch, interleave, ratio, spread

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "python"))

import quorvel  # noqa: E402

CHUNK = 1 << 20

SINK = textwrap.dedent(
    """
    import socket, sys
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    buf = bytearray(4 << 20)
    view = memoryview(buf)
    while True:
        conn, _ = listener.accept()
        total = 0
        while True:
            n = conn.recv_into(view)
            if n == 0:
                break
            total += n
        conn.close()
        print(total, flush=True)
    """
)

WRITER = textwrap.dedent(
    """
    import socket, sys
    host, port, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    block = bytes(1 << 20)
    with socket.create_connection((host, port)) as conn:
        left = size
        while left > 0:
            conn.sendall(block[: min(left, len(block))])
            left -= min(left, len(block))
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(65536):
            pass
    """
)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port: int) -> None:
    """Waits until something has bound the port, without connecting to it (a
    connection would make websocat open one to the sink)."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                return
        time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


class Sink:
    def __init__(self) -> None:
        self.proc = subprocess.Popen([sys.executable, "-c", SINK], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def received(self) -> int:
        return int(self.proc.stdout.readline())

    def close(self) -> None:
        self.proc.kill()
        self.proc.wait()


def timed_copy(port: int, size: int, sink: Sink) -> float:
    """Seconds from the writer's start until the sink has counted every byte."""
    with Stopwatch() as watch:
        writer = subprocess.Popen([sys.executable, "-c", WRITER, "127.0.0.1", str(port), str(size)])
        got = sink.received()
    writer.wait(60)
    if got != size:
        raise RuntimeError(f"the sink counted {got} bytes of {size}")
    return watch.seconds


def local_port(tunnel) -> int:
    return int(tunnel.local_address.rsplit(":", 1)[1])


def rss_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def plain_rows(size: int, rounds: int) -> None:
    websocat = shutil.which("websocat") or str(Path(sys.executable).parent / "websocat")
    sink = Sink()
    far_port = free_port()
    far = subprocess.Popen([websocat, "--binary", "-E", f"ws-l:127.0.0.1:{far_port}", f"tcp:127.0.0.1:{sink.port}"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client_port = free_port()
    theirs = subprocess.Popen([websocat, "--binary", "-E", f"tcp-l:127.0.0.1:{client_port}",
                               f"ws://127.0.0.1:{far_port}/"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(far_port)
        wait_listening(client_port)
        session = quorvel.Session.direct(f"http://127.0.0.1:{far_port}", "bench")
        tunnel = session.tunnel(5001)
        port = local_port(tunnel)
        mib = size / (1 << 20)
        timed_copy(port, 64 << 20, sink)  # warm up both sides
        timed_copy(client_port, 64 << 20, sink)
        ours, websocat_side = interleave(lambda: mib / timed_copy(port, size, sink),
                                         lambda: mib / timed_copy(client_port, size, sink), rounds)
        direct = [mib / timed_copy(sink.port, size, sink) for _ in range(rounds)]
        print(f"plain tunnel, {mib:.0f} MiB to a sink through websocat ws-l (MiB/s):")
        print(f"  quorvel tunnel        {spread(ours)}")
        print(f"  websocat tcp-l client {spread(websocat_side)}")
        print(f"  direct loopback copy  {spread(direct)}")
        print(f"  ratio quorvel / websocat client: {ratio(ours, websocat_side):.2f} (goal >= 1.0)")
        print(f"  ratio quorvel / direct copy:     {ratio(ours, direct):.2f}")
        tunnel.stop(timeout=5)
    finally:
        for proc in (theirs, far):
            proc.kill()
            proc.wait()
        sink.close()


class FarEnd:
    """bench/tunnel_far_end.py in a child process."""

    def __init__(self, pki_dir: Path, sink_port: int) -> None:
        self.proc = subprocess.Popen([sys.executable, str(Path(__file__).parent / "tunnel_far_end.py"), str(pki_dir),
                                      str(sink_port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())

    def command(self, line: str) -> None:
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(30)


class PeakRss:
    """Samples this process's RSS every 10 ms while in a with block."""

    def __enter__(self) -> "PeakRss":
        self.base = rss_bytes()
        self.peak = self.base
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def _sample(self) -> None:
        while not self._stop.wait(0.01):
            self.peak = max(self.peak, rss_bytes())

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()

    @property
    def growth(self) -> int:
        return self.peak - self.base


CONCURRENT = textwrap.dedent(
    """
    import socket, sys, threading
    host, port, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    payload = bytes(range(256)) * (size // 256)
    ok = []
    def one():
        with socket.create_connection((host, port), timeout=120) as conn:
            def write():
                conn.sendall(payload)
                conn.shutdown(socket.SHUT_WR)
            w = threading.Thread(target=write); w.start()
            got = bytearray()
            while True:
                data = conn.recv(1 << 20)
                if not data:
                    break
                got += data
            w.join()
            ok.append(bytes(got) == payload)
    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads: t.start()
    for t in threads: t.join()
    print(sum(ok))
    """
)

SLOW_READER = textwrap.dedent(
    """
    import socket, sys, time
    host, port, stall = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    with socket.create_connection((host, port)) as conn:
        time.sleep(stall)
        total = 0
        while True:
            data = conn.recv(1 << 20)
            if not data:
                break
            total += len(data)
    print(total)
    """
)


def verified_rows(size: int, rounds: int) -> None:
    if not hasattr(quorvel, "TunnelIdentity"):
        print("verified rows: skipped (this build has no TunnelIdentity)")
        return
    sink = Sink()
    with tempfile.TemporaryDirectory() as tmp:
        far = FarEnd(Path(tmp) / "pki", sink.port)
        info = far.info
        os.environ["SSL_CERT_FILE"] = info["ca"]
        try:
            session = quorvel.Session.direct(info["endpoint"], info["token"])
            identity = quorvel.TunnelIdentity(info["host_seed"], info["vm_public_key"])
            mib = size / (1 << 20)

            with session.tunnel(info["sink"], verify_identity=identity) as tunnel:
                port = local_port(tunnel)
                timed_copy(port, 64 << 20, sink)
                samples = [mib / timed_copy(port, size, sink) for _ in range(rounds)]
            print(f"verified tunnel through the fake daemon, {mib:.0f} MiB to a sink (MiB/s): {spread(samples)}")

            count, each = 200, 1 << 20
            with session.tunnel(info["echo"], verify_identity=identity) as tunnel, PeakRss() as rss:
                port = local_port(tunnel)
                with Stopwatch() as watch:
                    out = subprocess.run([sys.executable, "-c", CONCURRENT, "127.0.0.1", str(port), str(count),
                                          str(each)], capture_output=True, text=True, check=True)
            report = tunnel.stop()
            print(f"{count} concurrent verified connections echoing 1 MiB each: {out.stdout.strip()} of {count} "
                  f"complete in {watch.seconds:.1f} s, {len(report.ended)} listed; RSS growth "
                  f"{rss.growth / (1 << 20):.1f} MiB ({rss.growth / count / (1 << 10):.0f} KiB per connection; "
                  "goal under 1 MiB)")

            stalled = 512 << 20
            with session.tunnel(info["sink"], verify_identity=identity) as tunnel, PeakRss() as rss:
                port = local_port(tunnel)
                far.command("stall 3")
                timed_copy(port, stalled, sink)
            print(f"512 MiB while the daemon stops reading for 3 s: RSS growth {rss.growth / (1 << 20):.1f} MiB "
                  "(goal under 16 MiB)")

            with session.tunnel(info["source"], verify_identity=identity) as tunnel, PeakRss() as rss:
                port = local_port(tunnel)
                out = subprocess.run([sys.executable, "-c", SLOW_READER, "127.0.0.1", str(port), "3"],
                                     capture_output=True, text=True, check=True)
            got = int(out.stdout)
            print(f"{got / (1 << 20):.0f} MiB while the local client stops reading for 3 s: RSS growth "
                  f"{rss.growth / (1 << 20):.1f} MiB (goal under 16 MiB)")
        finally:
            far.close()
            sink.close()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--gib", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    size = int(args.gib * (1 << 30))
    plain_rows(size, args.rounds)
    verified_rows(size, args.rounds)


if __name__ == "__main__":
    main()
