"""The type stub: what scripts/stubgen writes from the built module and its
type table, in agreement with the module by mypy's stubtest, and good enough
for `mypy --strict` to pass the examples and to report each deliberate
mistake of tests/typing/uses_quorvel.py."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import quorvel

ROOT = Path(__file__).resolve().parents[2]
STUB_DIR = ROOT / "bindings" / "python"
CONFIG = ROOT / "tests" / "typing" / "mypy.ini"
PROGRAM = ROOT / "tests" / "typing" / "uses_quorvel.py"


def env_with_module() -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(Path(quorvel.__file__).parent), env.get("PYTHONPATH", "")])
    return env


def test_the_stub_is_what_stubgen_writes_from_the_module():
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "stubgen"), "--check"], env=env_with_module(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-20000:]


def test_stubtest_finds_the_stub_and_the_module_in_agreement(tmp_path):
    env = env_with_module()
    env["MYPYPATH"] = str(STUB_DIR)
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "quorvel", "--mypy-config-file", str(CONFIG)],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-20000:] + done.stderr


def test_mypy_strict_passes_the_examples_and_reports_each_deliberate_mistake(tmp_path):
    done = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(CONFIG), "--cache-dir",
                           str(tmp_path / "cache"), str(ROOT / "examples"), str(PROGRAM)],
                          cwd=ROOT, capture_output=True, text=True, timeout=600)
    reported = set()
    for line in done.stdout.splitlines():
        found = re.match(r"(.+?):(\d+): error: .*\[([\w-]+)\]$", line)
        if found:
            reported.add((Path(found.group(1)).resolve(), int(found.group(2)), found.group(3)))
    expected = set()
    for number, line in enumerate(PROGRAM.read_text().splitlines(), 1):
        marked = re.search(r"# error: \[([\w-]+)\]$", line)
        if marked:
            expected.add((PROGRAM, number, marked.group(1)))
    assert len(expected) >= 8
    assert reported == expected, done.stdout + done.stderr
