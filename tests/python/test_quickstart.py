"""The quickstart example runs end to end against the embedded emulator, and
a shell reaches the standalone emulator through the file it writes."""
import os
import pathlib
import subprocess
import sys
import time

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


def test_a_shell_reaches_the_standalone_emulator_through_its_env_file(tmp_path):
    env_file = tmp_path / "emulator.env"
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env["AWS_PROFILE"] = "elsewhere"  # left over in the shell: the file unsets it
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(quorvel.__file__).parent), env.get("PYTHONPATH", "")])
    emulator = subprocess.Popen([sys.executable, "-m", "fakes.emulator", "--env-file", str(env_file)],
                                cwd=ROOT / "tests", env=env, stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not env_file.exists():
            assert emulator.poll() is None and time.monotonic() < deadline, "the emulator wrote no environment file"
            time.sleep(0.05)
        program = "import os, quorvel; r = quorvel.preflight(); print(r.ok, r.region, os.environ.get('AWS_PROFILE'))"
        done = subprocess.run(["sh", "-c", '. "$1" && exec "$2" -c "$3"', "sh", str(env_file), sys.executable, program],
                              env=env, capture_output=True, text=True, timeout=60)
        assert done.stdout.split() == ["True", "us-east-1", "None"], done.stdout + done.stderr
    finally:
        emulator.terminate()
        emulator.wait(timeout=30)
    assert emulator.returncode == 0 and not env_file.exists()
