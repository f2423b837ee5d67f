"""The quickstart example runs end to end against the embedded emulator; a
shell reaches the standalone emulator through the file it writes, and a
program of the user's own reaches a server in one of its guests through
tunnels and a port forward."""
import contextlib
import os
import pathlib
import signal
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


@contextlib.contextmanager
def standalone_emulator(env_file: pathlib.Path, env: dict):
    """The emulator in a process of its own, started as the README shows,
    once it has written its environment file; stopped as Ctrl-C stops it."""
    emulator = subprocess.Popen([sys.executable, "-m", "fakes.emulator", "--env-file", str(env_file)],
                                cwd=ROOT / "tests", env=env, stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while not env_file.exists():
            assert emulator.poll() is None and time.monotonic() < deadline, "the emulator wrote no environment file"
            time.sleep(0.05)
        yield emulator
    finally:
        emulator.send_signal(signal.SIGINT)
        emulator.wait(timeout=30)


def run_after_env_file(env_file: pathlib.Path, env: dict, *argv: str) -> subprocess.CompletedProcess:
    """A program run from a shell that took the emulator's variables over."""
    return subprocess.run(["sh", "-c", '. "$1" && shift && exec "$@"', "sh", str(env_file), *argv],
                          env=env, capture_output=True, text=True, timeout=120)


def user_env() -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(quorvel.__file__).parent), env.get("PYTHONPATH", "")])
    return env


def test_a_shell_reaches_the_standalone_emulator_through_its_env_file(tmp_path):
    env_file = tmp_path / "emulator.env"
    env = user_env()
    env["AWS_PROFILE"] = "elsewhere"  # left over in the shell: the file unsets it
    with standalone_emulator(env_file, env) as emulator:
        program = "import os, quorvel; r = quorvel.preflight(); print(r.ok, r.region, os.environ.get('AWS_PROFILE'))"
        done = run_after_env_file(env_file, env, sys.executable, "-c", program)
        assert done.stdout.split() == ["True", "us-east-1", "None"], done.stdout + done.stderr
    assert emulator.returncode == 0 and not env_file.exists()


def test_tunnels_and_a_port_forward_from_another_program_reach_a_guest_server(tmp_path):
    env_file = tmp_path / "emulator.env"
    env = user_env()
    with standalone_emulator(env_file, env):
        done = run_after_env_file(env_file, env, "env", "QUORVEL_USE_AWS=1", "QUORVEL_IMAGE=quickstart",
                                  sys.executable, str(ROOT / "tests" / "python" / "emulator_client.py"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines() == [
        "plain tunnel: b'served from the guest\\n'",
        "verified tunnel: b'served from the guest\\n'",
        "port forward: 200 b'served from the guest\\n'",
    ], done.stdout + done.stderr
