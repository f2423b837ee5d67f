"""The quickstart example runs end to end against the embedded emulator; a
shell reaches the standalone emulator through the file it writes, which by
default is in a place of the user's own; and a program of the user's own
reaches a server in one of its guests through tunnels and a port forward."""
import contextlib
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import quorvel
from fakes.emulator import ENV_FILE_NAME, NoPrivateFolder, default_env_file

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


def _folder(path, mode=0o700, owner=None):
    path.mkdir()
    path.chmod(mode)
    if owner is not None:
        os.chown(path, owner, -1)
    return path


def _someone_else(tmp_path):
    """A folder that is not this user's: made for another user when running
    as root, else the file system's root."""
    if os.getuid() == 0:
        return _folder(tmp_path / "theirs", owner=65534)
    return pathlib.Path("/")


@pytest.mark.parametrize(
    "case, runtime, planted, expected",
    [
        # $XDG_RUNTIME_DIR: taken only when it is a folder of ours that nobody else may write to.
        ("a private runtime folder", lambda t: _folder(t / "run"), None, "run"),
        ("no runtime folder", lambda t: None, None, "temp"),
        ("a runtime folder that does not exist", lambda t: t / "gone", None, "temp"),
        ("a runtime folder anyone may write to", lambda t: _folder(t / "run", 0o1777), None, "temp"),
        ("a runtime folder writable by its group", lambda t: _folder(t / "run", 0o770), None, "temp"),
        ("another user's runtime folder", _someone_else, None, "temp"),
        ("a runtime folder that is a link", lambda t: (t / "run").symlink_to(_folder(t / "real")) or t / "run",
         None, "temp"),
        # The folder in the temporary directory: ours, made private, or refused.
        ("our own folder already there", lambda t: None, lambda f: _folder(f), "temp"),
        ("a planted folder anyone may write to", lambda t: None, lambda f: _folder(f, 0o777), "refused"),
        ("a planted link to a folder of ours", lambda t: None,
         lambda f: f.symlink_to(_folder(f.parent / "elsewhere")), "refused"),
        ("a planted folder of another user", lambda t: None,
         lambda f: _folder(f, owner=65534) if os.getuid() == 0 else f.symlink_to("/"), "refused"),
    ],
)
def test_the_env_file_defaults_to_a_place_of_the_users_own(tmp_path, monkeypatch, case, runtime, planted, expected):
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    ours = temp / f"quorvel-{os.getuid()}"
    if planted is not None:
        planted(ours)
    folder = runtime(tmp_path)
    if folder is None:
        monkeypatch.delenv("XDG_RUNTIME_DIR", raising=False)
    else:
        monkeypatch.setenv("XDG_RUNTIME_DIR", str(folder))
    if expected == "refused":
        with pytest.raises(NoPrivateFolder, match="is not a folder of your own that only you can write to"):
            default_env_file()
        return
    got = default_env_file()
    if expected == "run":
        assert got == folder / ENV_FILE_NAME, case
    else:
        assert got == ours / ENV_FILE_NAME, case
        st = ours.lstat()
        assert ours.is_dir() and not ours.is_symlink() and st.st_uid == os.getuid(), case
        assert st.st_mode & 0o777 == 0o700, case


def test_without_a_path_the_emulator_writes_its_env_file_to_its_default_and_says_where(tmp_path):
    runtime = _folder(tmp_path / "run")
    env_file = runtime / ENV_FILE_NAME
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env["XDG_RUNTIME_DIR"] = str(runtime)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(quorvel.__file__).parent), env.get("PYTHONPATH", "")])
    emulator = subprocess.Popen([sys.executable, "-m", "fakes.emulator"], cwd=ROOT / "tests", env=env,
                                stdout=subprocess.PIPE, text=True)
    try:
        said = []
        for line in emulator.stdout:  # the last lines are printed once the file is complete
            said.append(line)
            if line.startswith("# interrupt to stop"):
                break
        assert f"# the emulator is serving; in another shell: . {env_file}\n" in said, "".join(said)
        assert env_file.read_text() == "".join(said[:said.index(f"# the emulator is serving; in another shell: . "
                                                                 f"{env_file}\n")])
    finally:
        emulator.terminate()
        emulator.wait(timeout=30)
        emulator.stdout.close()
    assert emulator.returncode == 0 and not env_file.exists()
