"""Port forwards of a launched VM's session, through the emulator's endpoint
proxy to an HTTPS app on another guest port: the session's proxy credential
replaces whatever the client sent, the agent token never leaves, refusals
pass through and are listed with their explanations, and a WebSocket
upgrades end to end."""

from __future__ import annotations

import json

import pytest

import quorvel
from quorvel import Region

from forward_client import connect, masked_frame, port_of, read_at_least, request, upgrade_to_websocket

REGION = Region.us_east_1()
APP_PORT = 8443


@pytest.fixture
def vm(aws_env, control_plane, guests, app):
    guests.configure(lambda daemon: daemon.expose_https(APP_PORT, app.port))
    sb = quorvel.Sandbox(REGION)
    sb.run(image_identifier=aws_env.model.add_image("web").arn)
    yield sb
    sb.terminate()


def test_the_session_credential_replaces_the_clients(vm, guests, aws_env):
    session = vm.session
    with session.port_forward(APP_PORT) as forward:
        status, _, body = request(forward, headers=[("X-aws-proxy-auth", "forged"), ("X-aws-proxy-port", "1")])
        assert status == 200
    report = forward.stop()
    seen = {k.lower(): v for k, v in json.loads(body)["headers"]}
    assert "x-aws-proxy-auth" not in seen and "x-aws-proxy-port" not in seen  # the proxy's own, kept from the app
    daemon = guests.for_vm(vm.zarizov_id)
    (relayed,) = daemon.requests_for("Relay")
    assert relayed.header("X-aws-proxy-port") == str(APP_PORT)
    assert relayed.header("X-aws-proxy-auth") in aws_env.model.auth_tokens
    assert all(daemon.agent_token not in value for _, value in relayed.headers.items())
    assert report.proxy_token_mints == session.proxy_mint_count >= 1
    assert report.ended == []


REFUSALS = [
    (401, "the endpoint proxy rejected the credential (401)."),
    (403, f"the endpoint proxy refused the request for port {APP_PORT} (403 Access to port denied)"),
    (502, f"the endpoint proxy reached the VM and found nothing listening on port {APP_PORT} (502)."),
]


def test_refusals_pass_through_and_are_listed(vm):
    with vm.session.port_forward(APP_PORT) as forward:
        for status, _ in REFUSALS:
            got, _, body = request(forward, f"/status/{status}")
            assert (got, body) == (status, f"the app says {status}".encode())
    report = forward.stop()
    assert report.refused == len(REFUSALS)
    for end, (status, text) in zip(report.ended, REFUSALS):
        assert (end.kind, end.code) == ("refused", status)
        assert end.detail.startswith(text)


def test_a_port_nothing_listens_on(vm):
    with vm.session.port_forward(8999) as forward:
        status, _, _ = request(forward)
    assert status == 502
    (end,) = forward.stop().ended
    assert (end.kind, end.code) == ("refused", 502)


def test_a_websocket_through_the_proxy(vm):
    with vm.session.port_forward(APP_PORT) as forward:
        with connect(forward) as conn:
            rest = upgrade_to_websocket(conn, port_of(forward))
            conn.sendall(masked_frame(0x82, b"abc"))
            assert read_at_least(conn, rest, 5)[:5] == bytes([0x82, 3]) + b"abc"
    report = forward.stop()
    assert report.upgrades == 1
