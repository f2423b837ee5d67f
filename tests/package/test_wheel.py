"""The release wheel as a user meets it: its platform tag and what it needs
from the system, installed into a fresh virtual environment with no build
tools on PATH, the quickstart run from it against the emulator started as the
README starts it, and a type checker finding its stub.

    scripts/wheel && python -m pytest tests/package

The wheel is $QUORVEL_WHEEL, or else the one scripts/wheel left in dist/.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import time
import venv
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# What a manylinux wheel may take from the system: the C library and the
# platform's base libraries (the compiler's support library among them).
BASE_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "libgcc_s.so.1",
                  "ld-linux-x86-64.so.2", "linux-vdso.so.1"}
BUILD_TOOLS = ["cc", "gcc", "c++", "g++", "clang", "cmake", "ninja", "make"]


@pytest.fixture(scope="module")
def wheel() -> Path:
    given = os.environ.get("QUORVEL_WHEEL")
    found = [Path(given)] if given else sorted((ROOT / "dist").glob("quorvel-*.whl"))
    assert len(found) == 1, f"one wheel expected, found {found}: run scripts/wheel first"
    return found[0]


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory) -> Path:
    """A fresh virtual environment with the wheel installed from the file
    alone: no index, no dependencies, no build tools on PATH."""
    env_dir = tmp_path_factory.mktemp("fresh") / "venv"
    venv.EnvBuilder(with_pip=True).create(env_dir)
    bin_dir = env_dir / "bin"
    done = subprocess.run([str(bin_dir / "python"), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                           "--no-index", "--no-deps", "--only-binary=:all:", str(wheel)],
                          env=user_env(bin_dir), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return env_dir


def user_env(bin_dir: Path) -> dict:
    """A user's environment whose PATH holds the fresh environment alone."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("AWS_", "QUORVEL_", "PYTHON", "SSL_CERT", "VIRTUAL_ENV"))}
    env["PATH"] = str(bin_dir)
    env["VIRTUAL_ENV"] = str(bin_dir.parent)
    return env


def policy_of(wheel: Path) -> str:
    return wheel.name.rsplit("-", 1)[1][: -len(".whl")]


def test_the_wheel_is_tagged_manylinux_and_carries_the_module_and_its_stub(wheel):
    assert re.fullmatch(r"quorvel-1\.1\.1-cp310-abi3-manylinux_2_\d+_x86_64\.whl", wheel.name), wheel.name
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        tags = [line for line in z.read("quorvel-1.1.1.dist-info/WHEEL").decode().splitlines() if line.startswith("Tag:")]
    assert {"quorvel.abi3.so", "quorvel-stubs/__init__.pyi", "quorvel-stubs/py.typed"} <= names
    assert tags == ["Tag: " + wheel.name[len("quorvel-1.1.1-"):-len(".whl")]]
    assert (ROOT / "bindings" / "python" / "quorvel.pyi").read_bytes() == zipfile.ZipFile(wheel).read(
        "quorvel-stubs/__init__.pyi")


def test_the_module_needs_nothing_outside_the_wheel_but_the_base_libraries(wheel, tmp_path):
    auditwheel = Path(sys.executable).parent / "auditwheel"
    shown = subprocess.run([str(auditwheel), "show", str(wheel)], capture_output=True, text=True, check=True).stdout
    assert f'is consistent with the following platform tag: "{policy_of(wheel)}"' in " ".join(shown.split()), shown
    with zipfile.ZipFile(wheel) as z:
        z.extract("quorvel.abi3.so", tmp_path)
    listed = subprocess.run(["ldd", str(tmp_path / "quorvel.abi3.so")], capture_output=True, text=True,
                            check=True).stdout
    needed = {line.split()[0].rsplit("/", 1)[-1] for line in listed.splitlines() if line.strip()}
    assert needed <= BASE_LIBRARIES, listed
    assert "not found" not in listed, listed


def test_the_quickstart_runs_from_the_installed_wheel_with_no_build_tools(installed, tmp_path):
    bin_dir = installed / "bin"
    env = user_env(bin_dir)
    assert [t for t in BUILD_TOOLS if shutil.which(t, path=env["PATH"])] == []
    where = subprocess.run([str(bin_dir / "python"), "-c", "import quorvel; print(quorvel.__file__)"], env=env,
                           cwd=tmp_path, capture_output=True, text=True, check=True).stdout.strip()
    assert Path(where).is_relative_to(installed), where
    env_file = tmp_path / "emulator.env"
    # The emulator serves from the checkout's tools, as the README starts it.
    emulator = subprocess.Popen([sys.executable, "-m", "fakes.emulator", "--env-file", str(env_file)],
                                cwd=ROOT / "tests", stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not env_file.exists():
            assert emulator.poll() is None and time.monotonic() < deadline, "the emulator wrote no environment file"
            time.sleep(0.05)
        done = subprocess.run(
            ["/bin/sh", "-c", '. "$1" && QUORVEL_USE_AWS=1 QUORVEL_IMAGE=quickstart exec python "$2"', "sh",
             str(env_file), str(ROOT / "examples" / "quickstart.py")],
            env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    finally:
        emulator.terminate()
        emulator.wait(timeout=30)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "preflight: ok=True region=us-east-1" in done.stdout
    assert "[stdout] hello from /workspace" in done.stdout and done.stdout.rstrip().endswith("terminated")


def test_a_type_checker_finds_the_stub_of_the_installed_wheel(installed, tmp_path):
    program = tmp_path / "uses_quorvel.py"
    program.write_text(
        "import quorvel\n"
        "region: quorvel.Region = quorvel.Region.us_east_1()\n"
        "name: int = region.name\n"
    )
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--python-executable", str(installed / "bin" / "python"), str(program)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.stdout.splitlines()[0:1] == [
        f'{program.name}:3: error: Incompatible types in assignment (expression has type "str", variable has type "int")'
        "  [assignment]"], done.stdout + done.stderr
    assert "Found 1 error in 1 file" in done.stdout
