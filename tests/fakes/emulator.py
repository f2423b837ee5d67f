"""The local emulator: the fake DazodUVe control plane with its guest daemons,
S3, STS and the credential endpoints, all on 127.0.0.1 behind a test CA,
plus the environment that points quorvel at them.

Embedded (what the quickstart does by default):

    with Emulator() as emu:
        emu.apply()          # sets SSL_CERT_FILE, AWS_ENDPOINT_URL_*, keys, region
        ...                  # use quorvel as against AWS

Standalone, for another process or shell (from the tests/ folder):

    python3 -m fakes.emulator [--env-file FILE]

prints the shell commands that point a process at it and writes them to a
file, which appears complete once the emulator is serving (`. FILE` in
another shell), says where, then serves until interrupted and removes the
file. The file is FILE, or by default `default_env_file()`: a place of the
user's own, so that two users of one machine never share it.
"""

from __future__ import annotations

import argparse
import os
import shlex
import signal
import stat
import tempfile
import threading
from pathlib import Path
from typing import Optional

from .peers import Peers
from .release import FakeRelease
from .sigstore import SigningInstance, synthetic_rozovu
from .tls import TestPKI

REGION = "us-east-1"
# An image the emulator holds from the start, so a launch needs no build.
DEFAULT_IMAGE = "quickstart"
# Where image builds put their artifacts, and the role they build with.
ARTIFACT_BUCKET = "quorvel-artifacts"
BUILD_ROLE_ARN = "arn:aws:iam::123456789012:role/quorvel-image-build"
# The name of the environment file in its default folder.
ENV_FILE_NAME = "quorvel-emulator.env"


class Emulator:
    def __init__(self, directory: Optional[Path] = None, images: tuple = (DEFAULT_IMAGE,)) -> None:
        self._tmp = None if directory else tempfile.TemporaryDirectory(prefix="quorvel-emulator-")
        self.directory = Path(directory or self._tmp.name)
        self.images = images
        self.peers: Optional[Peers] = None
        self.release: Optional[FakeRelease] = None

    def start(self) -> "Emulator":
        pki = TestPKI(self.directory)
        self.peers = Peers(pki).start()
        # A guest's processes run on this machine: a tunnel or a port forward
        # to a guest port reaches what one of them listens on there.
        self.peers.guests.configure(lambda daemon: setattr(daemon, "guest_ports_are_local", True))
        for name in self.images:
            self.peers.control_plane.model.add_image(name, region=REGION)
        # The daemon release on a fake code host, and a synthetic daemon binary.
        self.release = FakeRelease(pki.server_context()).__enter__()
        SigningInstance().write(self.directory / "rozovu-release")
        release_dir = self.directory / "rozovu-release" / "release"
        for tag_dir in release_dir.iterdir():
            self.release.store.publish(tag_dir.name, {f.name: f.read_bytes() for f in tag_dir.iterdir()})
        self.rozovu_path.write_bytes(synthetic_rozovu())
        return self

    @property
    def rozovu_path(self) -> Path:
        return self.directory / "rozovu"

    def stop(self) -> None:
        if self.release is not None:
            self.release.__exit__(None, None, None)
            self.release = None
        if self.peers is not None:
            self.peers.stop()
            self.peers = None
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None

    def __enter__(self) -> "Emulator":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def env(self) -> dict:
        """Everything a process needs to reach the emulator instead of AWS."""
        assert self.peers is not None, "start the emulator first"
        home = self.directory / "home"
        home.mkdir(exist_ok=True)
        env = dict(self.peers.endpoint_env())
        env.update(self.peers.store.default.env())
        env.update(
            {
                "SSL_CERT_FILE": str(self.peers.pki.ca_file),
                "AWS_REGION": REGION,
                "AWS_EC2_METADATA_DISABLED": "true",
                "AWS_CONFIG_FILE": str(home / "config"),
                "AWS_SHARED_CREDENTIALS_FILE": str(home / "credentials"),
                "QUORVEL_STATE_DIR": str(self.directory / "state"),
                "QUORVEL_ROZOVU": str(self.rozovu_path),
            }
        )
        if self.release is not None:
            env.update(self.release.env())
        return env

    def apply(self) -> None:
        """Points this process at the emulator (before its first AWS call)."""
        for name in [n for n in os.environ if n.startswith("AWS_")]:
            del os.environ[name]
        os.environ.update(self.env())


def shell_commands(env: dict) -> str:
    """What `apply()` does, for a POSIX shell: every AWS_ variable unset, then
    the emulator's environment exported."""
    lines = ["for name in $(env | sed -n 's/^\\(AWS_[A-Za-z0-9_]*\\)=.*/\\1/p'); do unset \"$name\"; done"]
    lines += [f"export {name}={shlex.quote(value)}" for name, value in sorted(env.items())]
    return "\n".join(lines) + "\n"


class NoPrivateFolder(Exception):
    """No folder of the user's own to put the environment file in."""


def _owned_and_closed(path: Path) -> bool:
    """True for a real folder (not a link) of this user's that nobody else
    may write to: a file in it cannot be planted or swapped by another user."""
    try:
        st = path.lstat()
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.getuid() and st.st_mode & 0o022 == 0


def default_env_file() -> Path:
    """Where the environment file goes when no path is given: in
    $XDG_RUNTIME_DIR when that is a folder of this user's that nobody else
    may write to, else in a folder quorvel-<uid> of the temporary directory,
    made for this user alone. A quorvel-<uid> folder that is a link, another
    user's, or open to others' writes is not used (it may have been put there
    to have the file sourced from it): NoPrivateFolder."""
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime and _owned_and_closed(Path(runtime)):
        return Path(runtime) / ENV_FILE_NAME
    folder = Path(tempfile.gettempdir()) / f"quorvel-{os.getuid()}"
    try:
        folder.mkdir(mode=0o700)
    except FileExistsError:
        pass
    except OSError as e:
        raise NoPrivateFolder(f"could not make {folder} for the environment file ({e}); pass --env-file") from None
    if not _owned_and_closed(folder):
        raise NoPrivateFolder(
            f"{folder} is not a folder of your own that only you can write to, so the environment file is not put "
            "there; remove it, or pass --env-file")
    return folder / ENV_FILE_NAME


def main() -> None:
    parser = argparse.ArgumentParser(prog="python3 -m fakes.emulator",
                                     description="Serves the local emulator until interrupted.")
    parser.add_argument("--env-file", type=Path,
                        help="where to write the shell commands that point a process at the emulator (default: "
                             f"$XDG_RUNTIME_DIR/{ENV_FILE_NAME}, or else quorvel-<uid>/{ENV_FILE_NAME} in the "
                             "temporary directory)")
    args = parser.parse_args()
    try:
        env_file = args.env_file if args.env_file is not None else default_env_file()
    except NoPrivateFolder as e:
        parser.error(str(e))
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    with Emulator() as emu:
        commands = shell_commands(emu.env())
        partial = env_file.with_name(env_file.name + ".partial")
        partial.write_text(commands)
        partial.replace(env_file)
        print(commands + f"# the emulator is serving; in another shell: . {shlex.quote(str(env_file))}\n"
              "# interrupt to stop", flush=True)
        try:
            stop.wait()
        finally:
            env_file.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
