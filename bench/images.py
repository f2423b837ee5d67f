"""The reuse path of `Sandbox.ensure_image` over a large build context: the
context scanned, digested and packed into the artifact, then one describe
that finds the image ready, against `openssl dgst -sha256` of every file
plus `zip -r -X -6` of the tree, in turns, on a warm page cache. OpenSSL's
digest is the peer because coreutils' `sha256sum` runs at a fraction of its
speed on processors with SHA instructions.

    PYTHONPATH=build/python:tests python3 bench/images.py

The tree is generated once: 20,000 files, 500 MiB, half text and half
random bytes, directories up to 6 deep. The image is built once before the
rounds, so every timed ensure takes the reuse path against the local
emulator. Each quorvel round runs in a child process, which reports the time
around its `ensure_image`, the bytes it read (`rchar` of /proc/self/io, goal
at most 1.05x the tree: each file read once) and its peak RSS. Prints
seconds (min / median / max of the rounds), the ratio of the medians (goal:
at most 1.0), and the machine's load average.
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from common import Stopwatch, interleave, load, ratio, spread  # noqa: E402

FILES = 20_000
TOTAL = 500 * 1024 * 1024
MAX_DEPTH = 6
ROUNDS = 3

TASK = "FROM public.ecr.aws/amazonlinux/amazonlinux:2023-minimal\nCOPY . /app\n"

CHILD = r"""
import json, os, resource, sys, time
import quorvel
def rchar():
    with open("/proc/self/io") as f:
        return int(next(l for l in f if l.startswith("rchar:")).split()[1])
binary = open(sys.argv[1], "rb").read()
dockerfile = quorvel.wrap_dockerfile(open(sys.argv[2]).read())
with quorvel.Sandbox(quorvel.Region.parse("us-east-1")) as sandbox:
    before = rchar()
    started = time.perf_counter()
    ensured = sandbox.ensure_image(name_prefix="bench", binary=binary, dockerfile=dockerfile,
                                   s3_bucket=sys.argv[3], build_role_arn=sys.argv[4], context_dir=sys.argv[5])
    took = time.perf_counter() - started
    read = rchar() - before
print(json.dumps({"seconds": took, "rchar": read, "reused": ensured.reused, "uploaded": ensured.uploaded,
                  "peak_rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}))
"""

WORDS = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma tau "
         "upsilon phi chi psi omega image build context digest artifact daemon sandbox quorvel").split()


def generate(root: Path) -> int:
    rng = random.Random(20261213)
    dirs = [root]
    for i in range(400):
        parent = rng.choice(dirs)
        depth = len(parent.relative_to(root).parts)
        if depth >= MAX_DEPTH:
            parent = root
        d = parent / f"d{i}"
        d.mkdir(parents=True, exist_ok=True)
        dirs.append(d)
    text_block = " ".join(rng.choice(WORDS) for _ in range(400_000)).encode()
    per_file = TOTAL // FILES
    total = 0
    for i in range(FILES):
        size = rng.randint(per_file // 2, per_file * 3 // 2)
        path = rng.choice(dirs) / f"f{i}.{'txt' if i % 2 == 0 else 'bin'}"
        if i % 2 == 0:
            start = rng.randrange(0, len(text_block) - size)
            data = text_block[start:start + size]
        else:
            data = os.urandom(size)
        path.write_bytes(data)
        total += size
    return total


def main():
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-images-") as tmp:
        tmp = Path(tmp)
        tree = tmp / "tree"
        tree.mkdir()
        size = generate(tree)
        from fakes.emulator import ARTIFACT_BUCKET, BUILD_ROLE_ARN, Emulator

        with Emulator(tmp / "emulator") as emu:
            env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
            env.update(emu.env())
            task = tmp / "Dockerfile"
            task.write_text(TASK)
            child = [sys.executable, "-c", CHILD, str(emu.rozovu_path), str(task), ARTIFACT_BUCKET, BUILD_ROLE_ARN,
                     str(tree)]
            first = json.loads(subprocess.run(child, env=env, check=True, capture_output=True).stdout)
            assert (first["reused"], first["uploaded"]) == (False, True), first
            reports = []

            def ours():
                report = json.loads(subprocess.run(child, env=env, check=True, capture_output=True).stdout)
                assert (report["reused"], report["uploaded"]) == (True, False), report
                reports.append(report)
                return report["seconds"]

            def theirs():
                out = tmp / "theirs.zip"
                with Stopwatch() as watch:
                    subprocess.run("find . -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null", shell=True,
                                   cwd=tree, check=True)
                    subprocess.run(["zip", "-r", "-X", "-6", "-q", str(out), "."], cwd=tree, check=True)
                out.unlink()
                return watch.seconds

            ours()  # warm the page cache on both sides
            theirs()
            reports.clear()
            print(f"load average before: {load()}")
            a, b = interleave(ours, theirs, ROUNDS)
            print(f"load average after: {load()}")
        print(f"tree: {FILES} files, {size / 2**20:.1f} MiB, directories up to {MAX_DEPTH} deep, half text, half random")
        print(f"quorvel ensure_image (reuse path), s:      {spread(a)}")
        print(f"openssl dgst of every file + zip -6, s:    {spread(b)}")
        print(f"ratio of the medians: {ratio(a, b):.2f} (goal <= 1.0)")
        rchar = [r["rchar"] / size for r in reports]
        rss = [r["peak_rss"] / 2**20 for r in reports]
        print(f"quorvel rchar / tree size:                 {spread(rchar, '{:.3f}')} (goal <= 1.05)")
        print(f"quorvel peak RSS, MiB:                     {spread(rss, '{:.0f}')}")


if __name__ == "__main__":
    main()
