"""File transfer and directory sync against a fast peer, side by side in one run.

    PYTHONPATH=build/python:tests python3 bench/files.py [--quick] [transfer] [sync]

The file routes are served by bench/fastpeer.py in a child process, over
TLS; every quorvel figure is taken in a fresh child process of its own (so
its peak RSS is its own), curl and tar run on the same route. Both sides of
every comparison run in turns, which side goes first alternating from round
to round, after one warm-up round of each that is not counted (a first
transfer meets cold caches and buffers on either side); each figure is
min / median / max over the rounds. A quorvel call is timed once its connection is up
(the child makes it before the clock starts), and so is every transfer by
curl: by curl's own clock, from the moment the request is about to go to the
end, without its process start, TLS handshake and exit. In section 4 tar
runs from before that moment, so it may have filled the pipe's 64 KiB
before curl's clock starts; the rest of its reading is inside the figure.
The machine's load average is printed before and after. Sections:

1. upload: 256 MiB `upload_file` from bytes in memory against `curl -T` of
   the same bytes from a file; MiB/s, the ratio of the medians quorvel /
   curl (goal: at least 0.9), and the growth of the peak RSS over the RSS
   with the bytes already allocated (no copy of the caller's bytes);
2. download: 256 MiB `download_file` against `curl -o /dev/null`; MiB/s, the
   ratio (goal: at least 0.9), and the peak RSS growth;
3. download_dir: a tar of one 256 MiB member unpacked to disk; MiB/s and the
   peak RSS growth (goal: under 64 MiB);
4. sync: trees of 1,000, 10,000, 50,000 and 99,999 files of 1-4 KiB (the
   first three spread over 1,100 directories at most, the last all in its
   root, which keeps it under the 100,000-member budget),
   `sync_dir(full=True)` against GNU `tar -c` piped into `curl -T -` to
   /v1/fs/tar; seconds, the ratio (goal: at most
   0.8), microseconds per file, and the peak RSS growth (goal: at most 64
   MiB at every size); then, each round after changing 10 files, an
   incremental `sync_dir` against the same pipe (goal: at most 0.2). The
   children remember digests in a state directory of the run's own.

Sections may be named on the command line ("transfer", "sync"); both run by
default.
"""
from __future__ import annotations

import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import FastPeerProcess, interleave, load, ratio, spread  # noqa: E402

SIZE = 256 << 20
# The largest tree is as many files as the 100,000-member budget takes with
# one to spare, all in the root (make_tree).
TREE_SIZES = (1_000, 10_000, 50_000, 99_999)
MEMBER_BUDGET = 100_000
CHANGED = 10
FULL_GOAL, INCREMENTAL_GOAL, RSS_GOAL_MIB = 0.8, 0.2, 64

CHILD = r"""
import json, os, sys, tempfile, time
os.environ["SSL_CERT_FILE"] = sys.argv[3]
import quorvel

def kib(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0

def reset_peak():
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")

session = quorvel.Session.direct(sys.argv[1], sys.argv[2])
mode, arg = sys.argv[4], sys.argv[5]
session.file_exists("/keep/warm-up")  # the connection, as curl's handshake is inside its own time
if mode == "upload":
    data = os.urandom(int(arg))
    reset_peak(); before = kib("VmRSS")
    started = time.perf_counter()
    session.upload_file("/bench/upload.bin", data)
elif mode == "download":
    reset_peak(); before = kib("VmRSS")
    started = time.perf_counter()
    got = session.download_file("/bulk/" + arg)
    assert len(got) == int(arg)
elif mode == "download_dir":
    out = tempfile.mkdtemp(prefix="quorvel-bench-dir-")
    reset_peak(); before = kib("VmRSS")
    started = time.perf_counter()
    files = session.download_dir("/bulk/" + arg, out, ["**"])
    assert [f.size for f in files] == [int(arg)]
elif mode in ("sync_full", "sync"):
    reset_peak(); before = kib("VmRSS")
    started = time.perf_counter()
    report = session.sync_dir(arg, full=(mode == "sync_full"))
    assert report.uploaded_members > 0
took = time.perf_counter() - started
print(json.dumps({"seconds": took, "peak_growth_kib": kib("VmHWM") - before}))
if mode == "download_dir":
    import shutil; shutil.rmtree(out)
"""


def child(peer: FastPeerProcess, mode: str, arg: str, state: Path | None = None) -> dict:
    """A quorvel figure from a fresh child process, with `state` as its state
    directory (where a sync remembers digests) when given."""
    env = {**os.environ, "QUORVEL_STATE_DIR": str(state)} if state else None
    out = subprocess.run([sys.executable, "-c", CHILD, peer.endpoint, peer.token, peer.ca, mode, arg],
                         check=True, capture_output=True, text=True, env=env)
    return json.loads(out.stdout)


def curl(peer: FastPeerProcess, *args: str) -> float:
    """Seconds of curl's transfer by its own clock, from the moment the
    request is about to go (the connection and TLS handshake done) to the end."""
    out = subprocess.run(["curl", "-sS", "-f", "--cacert", peer.ca, "-H", f"Authorization: Bearer {peer.token}",
                          "-w", "\\n%{time_pretransfer} %{time_total}", *args],
                         check=True, capture_output=True, text=True)
    pretransfer, total = map(float, out.stdout.splitlines()[-1].split())
    return total - pretransfer


def rates(seconds: list, size: int) -> list:
    return [size / (1 << 20) / s for s in seconds]


def transfer(peer: FastPeerProcess, rounds: int, workdir: Path) -> None:
    source = workdir / "upload.bin"
    source.write_bytes(os.urandom(SIZE))
    base = f"https://{peer.endpoint}"
    growth: list = []

    def ours_up() -> float:
        r = child(peer, "upload", str(SIZE))
        growth.append(r["peak_growth_kib"] / 1024)
        return r["seconds"]

    # "Expect:" drops curl's 100-continue wait, which would time curl's pause rather than its transfer.
    ours, theirs = interleave(ours_up, lambda: curl(peer, "-H", "Expect:", "-T", str(source),
                                                    f"{base}/v1/fs/file?path=%2Fbench%2Fu"), rounds, warm_up=True)
    del growth[0]  # the warm-up's
    print(f"upload        256 MiB   MiB/s (min / median / max of {rounds}): quorvel {spread(rates(ours, SIZE))}   "
          f"curl -T {spread(rates(theirs, SIZE))}   ratio {ratio(theirs, ours):.2f} (goal >= 0.9)   "
          f"peak RSS growth MiB {spread(growth, '{:.1f}')}")

    growth.clear()

    def ours_down() -> float:
        r = child(peer, "download", str(SIZE))
        growth.append(r["peak_growth_kib"] / 1024)
        return r["seconds"]

    ours, theirs = interleave(ours_down,
                              lambda: curl(peer, "-o", "/dev/null", f"{base}/v1/fs/file?path=%2Fbulk%2F{SIZE}"),
                              rounds, warm_up=True)
    del growth[0]  # the warm-up's
    print(f"download      256 MiB   MiB/s (min / median / max of {rounds}): quorvel {spread(rates(ours, SIZE))}   "
          f"curl -o {spread(rates(theirs, SIZE))}   ratio {ratio(theirs, ours):.2f} (goal >= 0.9)   "
          f"peak RSS growth MiB {spread(growth, '{:.1f}')}")

    growth.clear()
    seconds = []
    for _ in range(rounds):
        r = child(peer, "download_dir", str(SIZE))
        seconds.append(r["seconds"])
        growth.append(r["peak_growth_kib"] / 1024)
    print(f"download_dir  256 MiB   MiB/s {spread(rates(seconds, SIZE))}   "
          f"peak RSS growth MiB {spread(growth, '{:.1f}')} (goal < 64)")


def flat(n: int) -> bool:
    """Whether make_tree(n) puts its files straight in the root: when the
    directories of the spread shape would take the tree past the
    100,000-member budget."""
    return n + min(n, 1_000) + 100 > MEMBER_BUDGET


def make_tree(root: Path, n: int) -> list:
    """n files of 1-4 KiB of random bytes, spread over d00..d99/s0..s9 (a tree
    of n files and min(n, 1,000) + 100 directories), or all in the root when
    that would be past the member budget."""
    rng = random.Random(7)
    paths = []
    root.mkdir(parents=True, exist_ok=True)
    for i in range(n):
        path = root / f"f{i}.txt" if flat(n) else root / f"d{i % 100:02d}" / f"s{(i // 100) % 10}" / f"f{i}.txt"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(rng.randbytes(rng.randint(1024, 4096)))
        paths.append(path)
    return paths


def members(n: int) -> int:
    """Files, directories and links of a tree made by make_tree(n)."""
    return n if flat(n) else n + min(n, 1_000) + 100


def sync(peer: FastPeerProcess, rounds: int, workdir: Path) -> None:
    url = f"https://{peer.endpoint}/v1/fs/tar?path=%2Fworkspace"
    state = workdir / "state"
    rows = []
    for n in TREE_SIZES:
        tree = workdir / f"tree-{n}"
        paths = make_tree(tree, n)

        def pipe() -> float:
            # Timed by curl's own clock, as the quorvel child times its sync
            # on a connection already up.
            tar = subprocess.Popen(["tar", "-c", "-C", str(tree), "."], stdout=subprocess.PIPE)
            out = subprocess.run(["curl", "-sS", "-f", "--cacert", peer.ca, "-H",
                                  f"Authorization: Bearer {peer.token}", "-H", "content-type: application/x-tar",
                                  "-H", "Expect:", "-T", "-", "-o", "/dev/null",
                                  "-w", "%{time_pretransfer} %{time_total}", url],
                                 stdin=tar.stdout, check=True, capture_output=True, text=True)
            tar.stdout.close()
            assert tar.wait() == 0
            pretransfer, total = map(float, out.stdout.split())
            return total - pretransfer

        growth: list = []

        def ours(mode: str) -> float:
            r = child(peer, mode, str(tree), state)
            growth.append(r["peak_growth_kib"] / 1024)
            return r["seconds"]

        full, full_pipe = interleave(lambda: ours("sync_full"), pipe, rounds, warm_up=True)
        full_growth = growth[1:]  # without the warm-up's
        growth.clear()
        rng = random.Random(11)

        def changed() -> float:
            for path in rng.sample(paths, CHANGED):
                path.write_bytes(rng.randbytes(rng.randint(1024, 4096)))
            return ours("sync")

        incremental, incremental_pipe = interleave(changed, pipe, rounds, warm_up=True)
        incremental_growth = growth[1:]
        rows.append((n, full, full_pipe, full_growth, incremental, incremental_pipe, incremental_growth, load()))
        shutil.rmtree(tree)
        shutil.rmtree(state, ignore_errors=True)

    print(f"sync: trees of 1-4 KiB files; seconds, min / median / max of {rounds} rounds; ratio of the medians "
          f"quorvel / tar | curl -T - (goal: full <= {FULL_GOAL}, incremental <= {INCREMENTAL_GOAL}); "
          f"peak RSS growth MiB (goal <= {RSS_GOAL_MIB} at every size)")
    for n, full, full_pipe, full_growth, incremental, incremental_pipe, incremental_growth, after in rows:
        per_file = lambda samples: statistics.median(samples) / n * 1e6  # noqa: E731
        print(f"  {n:>6,} files ({members(n):,} members; load average after: {after})")
        print(f"    full         quorvel {spread(full, '{:.3f}')}   tar | curl -T - {spread(full_pipe, '{:.3f}')}   "
              f"ratio {ratio(full, full_pipe):.2f}   us per file {per_file(full):.1f} / {per_file(full_pipe):.1f}   "
              f"peak RSS growth {spread(full_growth, '{:.1f}')} "
              f"({statistics.median(full_growth) / n * 10_000:.1f} per 10,000 files)")
        print(f"    incremental  quorvel {spread(incremental, '{:.3f}')}   tar | curl -T - "
              f"{spread(incremental_pipe, '{:.3f}')}   ratio {ratio(incremental, incremental_pipe):.2f}   "
              f"({CHANGED} files changed)   peak RSS growth {spread(incremental_growth, '{:.1f}')} "
              f"({statistics.median(incremental_growth) / n * 10_000:.1f} per 10,000 files)")


def main() -> None:
    quick = "--quick" in sys.argv
    sections = [a for a in sys.argv[1:] if a in ("transfer", "sync")] or ["transfer", "sync"]
    # The figures move with whatever else the machine does. A 256 MiB
    # transfer is over in a fifth of a second, at the mercy of anything else
    # running in that while (single rounds of either side spread from about
    # 850 to 2,200 MiB/s here): 21 rounds keep its medians steady. A sync of
    # the largest tree takes about a second a side: five rounds at each size.
    transfer_rounds, sync_rounds = (3, 2) if quick else (21, 5)
    workdir = Path(tempfile.mkdtemp(prefix="quorvel-bench-files-"))
    peer = FastPeerProcess(workdir / "pki")
    try:
        print(f"load average before: {load()}")
        if "transfer" in sections:
            transfer(peer, transfer_rounds, workdir)
        if "sync" in sections:
            sync(peer, sync_rounds, workdir)
        print(f"load average after: {load()}")
    finally:
        peer.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
