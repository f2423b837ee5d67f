"""Installing quorvel: the release wheel from a local file, against a build
from source.

    scripts/wheel && .venv/bin/python bench/install.py [--rounds N] [--source]

Prints the wheel's size and the time `pip install` takes for it from the file
alone (no index, no dependencies), each round into a new virtual environment
whose creation is not counted, as min / median / max (goal: at most 15 MB,
installed in under 5 s). With --source it also times one build of the
checkout from source as a developer makes it (`pip wheel --no-build-isolation`
into an empty build folder, with the compiler cache off): minutes, on the
cores this machine has free.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import venv
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def install_once(wheel: Path, scratch: Path) -> float:
    env_dir = scratch / "venv"
    shutil.rmtree(env_dir, ignore_errors=True)
    venv.EnvBuilder(with_pip=True).create(env_dir)
    python = env_dir / "bin" / "python"
    started = time.perf_counter()
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-index",
                    "--no-deps", str(wheel)], check=True)
    took = time.perf_counter() - started
    subprocess.run([str(python), "-c", "import quorvel"], cwd=scratch, check=True)
    return took


def source_build(scratch: Path) -> float:
    env = dict(os.environ, CCACHE_DISABLE="1")
    started = time.perf_counter()
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--disable-pip-version-check", "--no-build-isolation",
                    "--no-deps", "--config-settings=build-dir=" + str(scratch / "build"), "-w", str(scratch / "out"),
                    str(ROOT)], env=env, check=True)
    return time.perf_counter() - started


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--source", action="store_true", help="also time one build from source")
    args = parser.parse_args()
    wheels = sorted((ROOT / "dist").glob("quorvel-*.whl"))
    if len(wheels) != 1:
        print(f"one wheel expected in dist/, found {wheels}: run scripts/wheel first", file=sys.stderr)
        return 1
    wheel = wheels[0]
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-install-") as tmp:
        scratch = Path(tmp)
        times = [install_once(wheel, scratch) for _ in range(args.rounds)]
        print(f"wheel: {wheel.name}, {wheel.stat().st_size / 1e6:.1f} MB")
        print(f"install from the file: {min(times):.2f} / {statistics.median(times):.2f} / {max(times):.2f} s "
              f"(min / median / max of {args.rounds})")
        if args.source:
            print(f"build from source, no compiler cache, {os.cpu_count()} cores: {source_build(scratch):.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
