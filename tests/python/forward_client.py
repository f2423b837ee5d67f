"""A client of a port forward that writes its requests by hand, so a test
controls every byte of the head: one request and its whole reply, the head of
an answer on a kept connection, and a WebSocket upgrade with masked frames."""

from __future__ import annotations

import base64
import os
import socket

from tunnel_peers import address_of


def port_of(forward) -> int:
    return address_of(forward.local_address)[1]


def connect(forward) -> socket.socket:
    return socket.create_connection(address_of(forward.local_address), timeout=30)


def read_head(conn: socket.socket) -> tuple:
    """Reads up to the end of an answer's head: (head, what followed it)."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        assert piece, f"the connection ended inside the head: {data!r}"
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


def read_at_least(conn: socket.socket, data: bytes, size: int) -> bytes:
    """`data` and what follows it on the connection, `size` bytes at least."""
    while len(data) < size:
        piece = conn.recv(65536)
        assert piece, f"the connection ended after {len(data)} of {size} bytes"
        data += piece
    return data


def raw_exchange(forward, head: bytes, body: bytes = b"") -> tuple:
    """Sends one request as written and reads the reply to the end of the
    connection (the request asks for Connection: close): (status, headers, body)."""
    with connect(forward) as conn:
        conn.sendall(head + body)
        data = b""
        while True:
            piece = conn.recv(1 << 20)
            if not piece:
                break
            data += piece
    head_text, _, rest = data.partition(b"\r\n\r\n")
    lines = head_text.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:] if ":" in line]
    if any(k.lower() == "transfer-encoding" and "chunked" in v.lower() for k, v in headers):
        out, rest_bytes = b"", rest
        while rest_bytes:
            size_line, _, rest_bytes = rest_bytes.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            out += rest_bytes[:size]
            rest_bytes = rest_bytes[size + 2:]
        rest = out
    return status, headers, rest


def request(forward, path: str = "/echo", *, host=None, headers=(), method="GET", body=b"") -> tuple:
    port = port_of(forward)
    lines = [f"{method} {path} HTTP/1.1"]
    for value in ([f"127.0.0.1:{port}"] if host is None else host):
        lines.append(f"Host: {value}")
    lines += [f"{k}: {v}" for k, v in headers]
    if body and not any(k.lower() in ("content-length", "transfer-encoding") for k, _ in headers):
        lines.append(f"Content-Length: {len(body)}")
    lines.append("Connection: close")
    return raw_exchange(forward, ("\r\n".join(lines) + "\r\n\r\n").encode(), body)


def upgrade_to_websocket(conn: socket.socket, port: int) -> bytes:
    """Asks for a WebSocket on /ws and checks the 101; returns what followed the head."""
    key = base64.b64encode(os.urandom(16)).decode()
    conn.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head, rest = read_head(conn)
    assert head.startswith(b"HTTP/1.1 101"), head
    return rest


def masked_frame(first_byte: int, payload: bytes) -> bytes:
    """A client's frame (a payload under 126 bytes), masked as a client's must be."""
    mask = os.urandom(4)
    return bytes([first_byte, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
