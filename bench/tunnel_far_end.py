"""The far end of the verified tunnel benchmarks, in a process of its own:
the fake daemon with an identity, an echo service and a source service it
exposes as guest ports, and the sink the benchmark names.

    python3 bench/tunnel_far_end.py PKI_DIR SINK_PORT

Prints one JSON line (endpoint, token, CA file, the identity's two halves in
base64, the guest ports), then takes commands on standard input, one a line:
"stall SECONDS" makes the next tunnel connection's daemon stop reading that
long once ready. Ends when standard input closes.
"""
from __future__ import annotations

import base64
import json
import os
import socket
import sys
import tempfile
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "python"))

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat  # noqa: E402

from fakes.daemon.core import FakeDaemon  # noqa: E402
from fakes.tls import TestPKI  # noqa: E402
from tunnel_peers import EchoService  # noqa: E402

SINK, ECHO, SOURCE = 5002, 5003, 5004
SOURCE_BYTES = 512 << 20


def public_of(seed: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


class Source:
    """Sends SOURCE_BYTES to each connection, then closes it."""

    def __init__(self) -> None:
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self) -> None:
        block = bytes(1 << 20)
        while True:
            conn, _ = self.listener.accept()

            def send(conn=conn) -> None:
                with conn:
                    try:
                        for _ in range(SOURCE_BYTES // len(block)):
                            conn.sendall(block)
                        conn.shutdown(socket.SHUT_WR)
                        while conn.recv(65536):
                            pass
                    except OSError:
                        pass

            threading.Thread(target=send, daemon=True).start()


def main() -> None:
    pki = TestPKI(Path(sys.argv[1]))
    sink_port = int(sys.argv[2])
    host_seed, vm_seed = os.urandom(32), os.urandom(32)
    root = Path(tempfile.mkdtemp(prefix="tunnel-far-end-"))
    daemon = FakeDaemon(pki.server_context(), root=root)
    daemon.identity_seed = base64.b64encode(vm_seed).decode()
    daemon.identity_host_public_key = base64.b64encode(public_of(host_seed)).decode()
    daemon.start()
    echo, source = EchoService(), Source()
    daemon.expose(SINK, sink_port)
    daemon.expose(ECHO, echo.port)
    daemon.expose(SOURCE, source.port)
    print(json.dumps({
        "endpoint": daemon.endpoint, "token": daemon.agent_token, "ca": str(pki.ca_file),
        "host_seed": base64.b64encode(host_seed).decode(),
        "vm_public_key": base64.b64encode(public_of(vm_seed)).decode(),
        "sink": SINK, "echo": ECHO, "source": SOURCE, "source_bytes": SOURCE_BYTES,
    }), flush=True)
    for line in sys.stdin:
        words = line.split()
        if words and words[0] == "stall":
            daemon.plan_tunnel(stall_reader=float(words[1]))
    daemon.stop()


if __name__ == "__main__":
    main()
