"""The quickstart example runs end to end against the embedded emulator."""
import os
import pathlib
import subprocess
import sys

import quorvel

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_quickstart_runs_against_the_emulator():
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(quorvel.__file__).parent), env.get("PYTHONPATH", "")])
    env.pop("QUORVEL_USE_AWS", None)
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "quickstart.py")], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    assert "preflight: ok=True region=us-east-1" in out
    assert "[stdout] hello from /workspace" in out and "[stderr] to stderr" in out
    assert "exit_code=Some(3)" in out and out.rstrip().endswith("terminated")
