"""The image example runs end to end against the embedded emulator: the
wrapped Dockerfile is built once, reused the second time, and a command runs
in a sandbox launched from it with the image's environment."""
import os
import pathlib
import subprocess
import sys

import quorvel

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_image_example_runs_against_the_emulator():
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(quorvel.__file__).parent), env.get("PYTHONPATH", "")])
    for name in ("QUORVEL_USE_AWS", "QUORVEL_ROZOVU", "QUORVEL_BUCKET", "QUORVEL_BUILD_ROLE"):
        env.pop(name, None)
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "images.py")], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith('first ensure: EnsuredImage(name="greeter-') and lines[0].endswith(
        "reused=False, uploaded=True)")
    assert lines[1].startswith("second ensure:") and lines[1].endswith("reused=True, uploaded=False)")
    assert lines[2:] == ["output: hello from the image", "terminated"]
