"""Session.connect_headers and connect_subprotocols: the proxy credential for a
connection of the caller's own, minted through the session's one cache."""
import asyncio

import pytest

import quorvel
from quorvel import Region, Session

REGION = Region.us_east_1()
MINT = "CreateZarizovAuthToken"


def attached(aws_env, guests, **kwargs):
    vm = aws_env.model.add_vm()
    daemon = guests.for_vm(vm)
    return Session.attach(REGION, vm.zarizov_id, vm.endpoint, daemon.agent_token, **kwargs)


def test_a_direct_session_has_no_credential_and_sends_nothing(daemon):
    s = Session.direct(daemon.endpoint, daemon.agent_token)

    async def both():
        return await s.connect_headers_async(8080), await s.connect_subprotocols_async(8080)

    assert s.connect_headers(8080) == {}
    assert s.connect_subprotocols(8080) is None
    assert asyncio.run(both()) == ({}, None)
    assert daemon.requests == [] and s.proxy_mint_count is None


def test_an_attached_session_hands_out_the_credential_for_the_port(aws_env, control_plane, guests):
    s = attached(aws_env, guests)
    headers = s.connect_headers(8080)
    credential = headers["X-aws-proxy-auth"]
    assert headers == {"X-aws-proxy-auth": credential, "X-aws-proxy-port": "8080"}
    assert credential in aws_env.model.auth_tokens
    assert s.connect_subprotocols(8080) == [
        "lambda-dazoduve",
        "lambda-dazoduve.authentication." + credential,
        "lambda-dazoduve.port.8080",
    ]

    async def both():
        return await s.connect_headers_async(8080), await s.connect_subprotocols_async(9000)

    again, daemon_port = asyncio.run(both())
    assert again == headers
    assert daemon_port[2] == "lambda-dazoduve.port.9000"
    # One mint, for the port asked and the daemon's, serves every call.
    mints = control_plane.requests_for(MINT)
    assert [m.json()["allowedPorts"] for m in mints] == [[{"port": 8080}, {"port": 9000}]]
    assert s.proxy_mint_count == 1
    assert s.health().bootstrapped and s.proxy_mint_count == 1


@pytest.mark.parametrize(
    "token, headers, error",
    [
        # The token's own port header gives way to the port addressed; other entries travel along.
        ({"X-aws-proxy-auth": "cred", "X-aws-proxy-port": "1", "X-extra": "v"},
         {"X-aws-proxy-auth": "cred", "X-aws-proxy-port": "8080", "X-extra": "v"}, None),
        ({"x-aws-proxy-auth": "cred"}, {"x-aws-proxy-auth": "cred", "X-aws-proxy-port": "8080"}, None),
        ({"Other": "x", "Another": "y"}, None, '(keys present: ["Another", "Other"])'),
    ],
)
def test_the_minted_map_as_the_service_sent_it(aws_env, control_plane, guests, token, headers, error):
    s = attached(aws_env, guests)
    control_plane.reply(MINT, json={"authToken": token}, times=None)
    if error is None:
        assert s.connect_headers(8080) == headers
        assert s.connect_subprotocols(8080)[1] == "lambda-dazoduve.authentication.cred"
        assert s.proxy_mint_count == 1
        return
    for call in (s.connect_headers, s.connect_subprotocols):
        with pytest.raises(quorvel.RetryableError) as e:
            call(8080)
        assert error in str(e.value) and e.value.wire_kind == "AuthTokenMint"
    assert s.proxy_mint_count == 0


def test_failures_raise_with_their_kind(aws_env, control_plane, guests):
    s = attached(aws_env, guests)
    for bad in (-1, 65536):
        with pytest.raises(OverflowError):
            s.connect_headers(bad)
    with pytest.raises(TypeError):
        s.connect_subprotocols("8080")
    assert control_plane.requests_for(MINT) == []

    with pytest.raises(quorvel.RetryableError) as e:
        s.connect_headers(0)  # the service cannot allow port 0: refused before any call
    assert e.value.wire_kind == "AuthTokenMint"
    assert str(e.value).startswith("could not mint a proxy auth token for port(s) [0, 9000]: ")
    assert control_plane.requests_for(MINT) == []

    assert s.proxy_mint_count == 0

    aws_env.use_key(aws_env.store.unknown())
    refused = attached(aws_env, guests)
    with pytest.raises(quorvel.CredentialsError) as e:
        refused.connect_subprotocols(8080)
    assert "the identity was refused" in str(e.value) and e.value.wire_kind is None
    assert refused.proxy_mint_count == 0


def test_a_mint_slower_than_the_request_timeout(aws_env, control_plane, guests):
    s = attached(aws_env, guests, request_timeout=0.2)
    control_plane.delay(MINT, 60, times=None)
    for call in (s.connect_headers, s.connect_subprotocols):
        with pytest.raises(quorvel.RetryableError) as e:
            call(8080)
        assert str(e.value) == "proxy authentication request timed out"
        assert e.value.wire_kind == "Transport"
    assert s.proxy_mint_count == 0


def test_through_a_sandbox(aws_env, control_plane, guests):
    sb = quorvel.Sandbox(REGION)
    session = sb.run(image_identifier=aws_env.model.add_image("web").arn)
    assert session.connect_subprotocols(8080)[2] == "lambda-dazoduve.port.8080"
    assert sb.session.connect_headers(8080)["X-aws-proxy-port"] == "8080"
    sb.terminate()
    with pytest.raises(quorvel.PreconditionError):
        session.connect_headers(8080)
