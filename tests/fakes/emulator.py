"""The local emulator: the fake DazodUVe control plane with its guest daemons,
S3, STS and the credential endpoints, all on 127.0.0.1 behind a test CA,
plus the environment that points quorvel at them.

Embedded (what the quickstart does by default):

    with Emulator() as emu:
        emu.apply()          # sets SSL_CERT_FILE, AWS_ENDPOINT_URL_*, keys, region
        ...                  # use quorvel as against AWS

Standalone, for another process or shell:

    python3 -m fakes.emulator      (from the tests/ folder)

prints the environment to export and serves until interrupted.
"""

from __future__ import annotations

import os
import signal
import tempfile
import threading
from pathlib import Path
from typing import Optional

from .peers import Peers
from .tls import TestPKI

REGION = "us-east-1"
# An image the emulator holds from the start, so a launch needs no build.
DEFAULT_IMAGE = "quickstart"


class Emulator:
    def __init__(self, directory: Optional[Path] = None, images: tuple = (DEFAULT_IMAGE,)) -> None:
        self._tmp = None if directory else tempfile.TemporaryDirectory(prefix="quorvel-emulator-")
        self.directory = Path(directory or self._tmp.name)
        self.images = images
        self.peers: Optional[Peers] = None

    def start(self) -> "Emulator":
        pki = TestPKI(self.directory)
        self.peers = Peers(pki).start()
        for name in self.images:
            self.peers.control_plane.model.add_image(name, region=REGION)
        return self

    def stop(self) -> None:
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
            }
        )
        return env

    def apply(self) -> None:
        """Points this process at the emulator (before its first AWS call)."""
        for name in [n for n in os.environ if n.startswith("AWS_")]:
            del os.environ[name]
        os.environ.update(self.env())


def main() -> None:
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    with Emulator() as emu:
        for name, value in sorted(emu.env().items()):
            print(f"export {name}={value}")
        print("# the emulator is serving; interrupt to stop", flush=True)
        stop.wait()


if __name__ == "__main__":
    main()
