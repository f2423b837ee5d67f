"""Session.port_forward of a direct session to an HTTPS app in the "VM": the
Host rules, size and time limits, the headers that never pass, the VM's
answers passed through (refusals, redirects, chunked bodies), an upgraded
WebSocket, and the report."""

from __future__ import annotations

import json
import os

import pytest

import quorvel
from quorvel import Session

from forward_client import (
    connect, masked_frame, port_of, raw_exchange, read_at_least, read_head, request, upgrade_to_websocket)


@pytest.fixture
def forward(app):
    session = Session.direct("127.0.0.1:1", "the-agent-token")
    fwd = session.port_forward(app.port)
    yield fwd
    fwd.stop(timeout=5)


def host_cases(port: int) -> list:
    return [
        ([f"127.0.0.1:{port}"], 200),
        ([f"localhost:{port}"], 200),
        ([f"LocalHost:{port}"], 200),
        ([f"127.0.0.2:{port}"], 200),
        ([f"[::1]:{port}"], 200),
        ([f"example.com:{port}"], 403),
        ([f"127.0.0.1:{port + 1}"], 403),
        ([f"user@127.0.0.1:{port}"], 403),
        ([f"127.0.0.1:{port}", f"127.0.0.1:{port}"], 403),
        (["localhost"], 403),  # port 80 is not the forward's
        (["127.0.0.1:"], 403),
        ([], 403),
    ]


def test_host_rules(forward):
    port = port_of(forward)
    cases = host_cases(port)
    for hosts, status in cases:
        got, _, body = request(forward, host=hosts)
        assert got == status, hosts
        if status == 403:
            assert body == b"the request Host must name the local forward and its port"
    report = forward.stop()
    refusals = [case for case in cases if case[1] == 403]
    assert report.refused == len(refusals) and len(report.ended) == len(refusals)
    assert {(e.kind, e.code) for e in report.ended} == {("refused", 403)}
    assert report.served == len(cases)


def test_body_limits(forward, app):
    limit = 16 * 1024 * 1024
    status, _, body = request(forward, method="POST", headers=[("Content-Length", str(limit + 1))])
    assert (status, body) == (413, b"the local request body exceeds 16 MiB")
    status, _, body = request(forward, method="POST", body=os.urandom(limit))
    assert status == 200 and json.loads(body)["size"] == limit
    chunked = b"%x\r\n%s\r\n0\r\n\r\n" % (limit + 1, bytes(limit + 1))
    status, _, body = request(forward, method="POST", headers=[("Transfer-Encoding", "chunked")], body=chunked)
    assert (status, body) == (413, b"the local request body exceeds 16 MiB")
    assert len(app.requests) == 1


def test_a_body_that_never_comes(forward):
    port = port_of(forward)
    head = f"POST /echo HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 10\r\n\r\n".encode()
    status, _, body = raw_exchange(forward, head, b"abc")
    assert (status, body) == (408, b"the local request body timed out")


def test_headers_that_never_pass(forward, app):
    status, _, body = request(forward, headers=[
        ("Connection", "close, keep-alive, X-Custom"), ("X-Custom", "hop"), ("Keep-Alive", "timeout=5"),
        ("X-aws-proxy-auth", "forged"), ("X-aws-proxy-port", "1"), ("Authorization", "Basic dXNlcg=="),
        ("X-Kept", "end-to-end")])
    assert status == 200
    sent = {k.lower(): v for k, v in json.loads(body)["headers"]}
    for name in ("x-custom", "keep-alive", "x-aws-proxy-auth", "x-aws-proxy-port"):
        assert name not in sent
    assert sent["x-kept"] == "end-to-end"
    assert sent["authorization"] == "Basic dXNlcg=="  # the client's own passes
    assert all("the-agent-token" not in v for v in sent.values())
    assert sent["host"] == f"127.0.0.1:{app.port}"


# The VM's answers pass through unchanged: (path, status, what the body holds).
PASSED_THROUGH = [
    ("/status/401", 401, b"the app says 401"),
    ("/status/403", 403, b"the app says 403"),
    ("/status/502", 502, b"the app says 502"),
    ("/status/204", 204, b""),
    ("/redirect", 302, None),
    ("/chunked", 200, b"piece 0;piece 1;piece 2;piece 3;piece 4;"),
    ("/big?n=3000000", 200, b"b" * 3000000),
    ("/echo?a=1&b=%20", 200, None),
]


def test_answers_pass_through(forward):
    for path, status, body in PASSED_THROUGH:
        got, headers, got_body = request(forward, path)
        assert got == status, path
        if body is not None:
            assert got_body == body, path
        if status == 302:
            assert ("Location", "/echo") in headers
        if path.startswith("/echo"):
            assert json.loads(got_body)["path"] == path
    report = forward.stop()
    assert report.refused == 0 and report.ended == []  # a direct forward counts nothing


def test_keep_alive_requests_on_one_connection(forward):
    port = port_of(forward)
    with connect(forward) as conn:
        for i in range(3):
            conn.sendall(f"GET /echo?i={i} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            head, rest = read_head(conn)
            length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0].split(b":")[1])
            assert json.loads(read_at_least(conn, rest, length))["path"] == f"/echo?i={i}"
    assert forward.stop().served == 1


def test_a_websocket_upgrade_is_piped(forward):
    with connect(forward) as conn:
        rest = upgrade_to_websocket(conn, port_of(forward))
        # One text frame "hello", then a close frame.
        conn.sendall(masked_frame(0x81, b"hello"))
        echoed = read_at_least(conn, rest, 7)
        assert echoed[:7] == bytes([0x81, 5]) + b"hello"
        conn.sendall(masked_frame(0x88, b"\x03\xe8"))
        while conn.recv(4096):
            pass
    report = forward.stop()
    assert report.upgrades == 1 and report.ended == []


def test_the_surface(forward, app):
    assert forward.running
    assert repr(forward) == f'PortForward(local_address="{forward.local_address}", running=true)'
    with pytest.raises(quorvel.InvalidArgError):
        forward.stop(timeout=-1)
    first = forward.stop()
    assert repr(first) == 'PortForwardReport(served=0, refused=0, upgrades=0, stopped="stopped")'
    assert first.proxy_token_mints == 0
    assert repr(forward.stop()) == repr(first)
    assert not forward.running
    session = Session.direct("127.0.0.1:1", "token")
    with pytest.raises(quorvel.InvalidArgError):
        session.port_forward(app.port, bind="localhost:0")
    limited = session.port_forward(app.port, max_connections=0)
    assert limited.stop().stopped == "limit"
    for cls in (quorvel.PortForward, quorvel.PortForwardReport):
        with pytest.raises(TypeError):
            cls()


def test_a_head_that_never_completes_is_listed_as_failed(forward):
    with connect(forward) as conn:
        conn.sendall(b"GET /echo HTTP/1.1\r\nHost: ")
        assert conn.recv(100) == b""  # the forward gives up on it
    (end,) = forward.stop().ended
    assert end.kind == "failed" and end.code is None
    assert end.detail.startswith("the local HTTP connection failed: ")
