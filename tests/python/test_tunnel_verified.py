"""Verified tunnels into a launched VM of the emulator: the identity handshake
against the fake daemon's Noise responder, the half-closed streams it
carries, and every way a verified connection ends."""

from __future__ import annotations

import base64
import os
import socket
import threading
import time

import pytest

import quorvel
from quorvel import Region

from tunnel_peers import EchoService, address_of, exchange

REGION = Region.us_east_1()
PORT = 8080
DID_NOT_VERIFY = (
    "the identity handshake reply did not verify against the pinned key and expected tunnel context "
    f"(protocol 2, route /v1/tcp, guest port {PORT})"
)


@pytest.fixture
def echo():
    service = EchoService()
    yield service
    service.close()


@pytest.fixture
def vm(aws_env, control_plane, guests, echo):
    guests.configure(lambda daemon: daemon.expose(PORT, echo.port))
    sb = quorvel.Sandbox(REGION)
    sb.run(image_identifier=aws_env.model.add_image("web").arn, identity=True)
    yield sb
    sb.terminate()


def ended_tunnels(daemon, count=1, timeout=30.0) -> list:
    """The daemon's tunnel records once it has seen `count` tunnels and
    recorded how each ended: the client may be done before the daemon has
    finished with its side."""
    deadline = time.monotonic() + timeout
    while len(daemon.tunnels) < count or any(t.ending == "open" for t in daemon.tunnels):
        assert time.monotonic() < deadline, f"the daemon recorded {daemon.tunnels}"
        time.sleep(0.01)
    return list(daemon.tunnels)


def client_outcome(tunnel, payload: bytes = b"hello") -> tuple:
    """Connects, sends, half-closes and reads to the end: (bytes, reset)."""
    try:
        conn = socket.create_connection(address_of(tunnel.local_address), timeout=30)
    except ConnectionResetError:
        return b"", True
    got = b""
    with conn:
        try:
            conn.sendall(payload)
            conn.shutdown(socket.SHUT_WR)
            while True:
                data = conn.recv(65536)
                if not data:
                    return got, False
                got += data
        except (ConnectionResetError, BrokenPipeError):
            return got, True


def test_a_verified_tunnel_echoes_exactly_and_survives_a_resume(vm, guests, echo):
    session = vm.session
    payload = os.urandom(64 << 20)
    with session.tunnel(PORT, verify_identity=vm.tunnel_identity) as tunnel:
        assert exchange(tunnel.local_address, payload) == payload
        daemon = guests.for_vm(vm.zarizov_id)
        (record,) = ended_tunnels(daemon)
        assert record.target == f"/v1/tcp?port={PORT}&identity=true"
        assert record.subprotocols[0] == "lambda-dazoduve"
        assert record.subprotocols[1].startswith("lambda-dazoduve.authentication.")
        assert record.subprotocols[2] == f"lambda-dazoduve.port.{PORT}"
        assert record.authorization == f"Bearer {daemon.agent_token}"
        assert (record.message1_size, record.marker_size) == (49, 37)
        assert record.ending == "host ended"

        vm.suspend()
        vm.resume()
        assert exchange(tunnel.local_address, b"after the resume") == b"after the resume"
    report = tunnel.stop()
    assert (report.served, report.refused, report.truncated, report.unproven) == (2, 0, 0, 0)
    assert report.ended == []
    assert report.proxy_token_mints == session.proxy_mint_count >= 2


def test_many_verified_connections_share_one_credential(vm):
    session = vm.session
    payloads = [os.urandom(100_000 + i) for i in range(12)]
    results = [None] * len(payloads)
    with session.tunnel(PORT, verify_identity=vm.tunnel_identity) as tunnel:
        def run(i):
            results[i] = exchange(tunnel.local_address, payloads[i])

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(payloads))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert results == payloads
    assert tunnel.stop().ended == []


def test_a_client_that_closes_at_once_ends_clean(vm, guests):
    with vm.session.tunnel(PORT, verify_identity=vm.tunnel_identity) as tunnel:
        socket.create_connection(address_of(tunnel.local_address), timeout=10).close()
    report = tunnel.stop()
    assert report.served == 1 and report.ended == []
    (record,) = ended_tunnels(guests.for_vm(vm.zarizov_id))
    assert record.marker_size == 37 and record.ending == "host ended"


# Scripted daemon endings: (plan, kind listed or None, code, detail or its
# start, whether the client sees a reset).
VERIFIED_ENDINGS = [
    pytest.param({"close_mid_handshake": (4000, "no such port")}, "refused", 4000, "no such port", True,
                 id="close-4000-mid-handshake"),
    pytest.param({"close_mid_handshake": (1000, "")}, None, None, None, False, id="close-1000-mid-handshake"),
    pytest.param({"impostor": True}, "failed", None, DID_NOT_VERIFY, True, id="impostor"),
    pytest.param({"close_before_marker": True}, "truncated", 1000, "", True, id="close-1000-announced"),
    pytest.param({"close_before_marker": True, "capability": None}, "unproven", None, "", False,
                 id="close-1000-empty-capability"),
    pytest.param({"close_before_marker": True, "capability": 0}, "unproven", None, "", False,
                 id="close-1000-no-marker-bit"),
    pytest.param({"text_frame": True}, "failed", None,
                 "a verified tunnel received a text frame, which cannot be a Noise message", True, id="text-frame"),
    pytest.param({"oversize_frame": True}, "failed", None, "a tunnel frame did not authenticate: ", True,
                 id="65536-byte-frame"),
    pytest.param({"drop_tcp": True}, "truncated", None, "", True, id="tcp-drop"),
]


@pytest.mark.parametrize("plan, kind, code, detail, reset", VERIFIED_ENDINGS)
def test_verified_endings(vm, guests, echo, plan, kind, code, detail, reset):
    guests.for_vm(vm.zarizov_id).plan_tunnel(**plan)
    tunnel = vm.session.tunnel(PORT, verify_identity=vm.tunnel_identity)
    got, was_reset = client_outcome(tunnel)
    report = tunnel.stop(timeout=10)
    assert was_reset == reset
    assert report.served == 1
    if kind is None:
        assert report.ended == []
        return
    (end,) = report.ended
    assert (end.kind, end.code) == (kind, code)
    assert end.detail.startswith(detail) if detail else end.detail == ""
    counts = {"refused": report.refused, "truncated": report.truncated, "unproven": report.unproven}
    expected = {"refused": 1 if kind in ("refused", "failed") else 0,
                "truncated": 1 if kind == "truncated" else 0, "unproven": 1 if kind == "unproven" else 0}
    assert counts == expected
    if kind in ("refused", "failed") and plan.get("close_mid_handshake") or plan.get("impostor"):
        assert echo.accepted == 0 and echo.received == 0


def test_an_identity_the_daemon_cannot_read_is_refused(vm, guests, echo):
    real = vm.tunnel_identity
    wrong_seed = quorvel.TunnelIdentity(base64.b64encode(os.urandom(32)).decode(), real.vm_public_key)
    wrong_key = quorvel.TunnelIdentity(real.host_seed, base64.b64encode(os.urandom(32)).decode())
    for identity in (wrong_seed, wrong_key):
        tunnel = vm.session.tunnel(PORT, verify_identity=identity)
        _, was_reset = client_outcome(tunnel, b"secret bytes")
        (end,) = tunnel.stop(timeout=10).ended
        assert was_reset
        assert (end.kind, end.code, end.detail) == ("refused", 4001, "the identity handshake did not verify")
    assert echo.accepted == 0 and echo.received == 0
    assert all(not record.dialled for record in guests.for_vm(vm.zarizov_id).tunnels)


def test_opening_is_bounded_by_the_request_timeout(vm):
    # A daemon address that accepts connections and never answers.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    try:
        session = quorvel.Session.attach(REGION, vm.zarizov_id, f"127.0.0.1:{silent.getsockname()[1]}",
                                         vm.session.agent_token, request_timeout=0.5)
        tunnel = session.tunnel(PORT, verify_identity=vm.tunnel_identity)
        _, was_reset = client_outcome(tunnel)
        (end,) = tunnel.stop(timeout=30).ended
    finally:
        silent.close()
    assert was_reset
    assert end.kind == "failed"
    assert end.detail.startswith(f"the tunnel handshake to port {PORT} failed: timed out after 500ms. ")
