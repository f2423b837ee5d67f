"""A program of a user's own, run in a process of its own against the
standalone emulator (after `. <env file>`): it starts an HTTP server in the
guest, reaches it through a plain tunnel, a verified tunnel and a port
forward, and prints what each brought back."""

from __future__ import annotations

import os
import re
import socket
import sys
import urllib.request

import quorvel

PAGE = b"served from the guest\n"


def fetch_through_tunnel(address: str) -> bytes:
    """One HTTP/1.0 exchange over a tunnel's local port: the whole reply."""
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as conn:
        conn.sendall(b"GET /page.txt HTTP/1.0\r\nHost: guest\r\n\r\n")
        reply = b""
        while True:
            data = conn.recv(65536)
            if not data:
                return reply
            reply += data


def guest_server_port(process) -> int:
    """The port the guest's server reports once it listens."""
    seen = b""
    for data in process.stdout:
        seen += bytes(data)
        found = re.search(rb"port (\d+)", seen)
        if found:
            return int(found.group(1))
    raise SystemExit(f"the guest server ended without listening: {seen!r}")


def main() -> int:
    region = quorvel.Region.parse(os.environ["AWS_REGION"])
    with quorvel.Sandbox(region) as sandbox:
        session = sandbox.run(image_identifier=os.environ["QUORVEL_IMAGE"], identity=True)
        session.upload_file("site/page.txt", PAGE)
        server = session.spawn([sys.executable, "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                "--directory", "site", "0"])
        port = guest_server_port(server)
        with session.tunnel(port) as tunnel:
            print("plain tunnel:", fetch_through_tunnel(tunnel.local_address).split(b"\r\n\r\n", 1)[1])
        with session.tunnel(port, verify_identity=sandbox.tunnel_identity) as tunnel:
            print("verified tunnel:", fetch_through_tunnel(tunnel.local_address).split(b"\r\n\r\n", 1)[1])
        with session.port_forward(port) as forward:
            with urllib.request.urlopen(f"http://{forward.local_address}/page.txt", timeout=30) as reply:
                print("port forward:", reply.status, reply.read())
        server.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
