"""Session.direct and Session.attach against the fake guest daemon: health,
wait_until_ready, the getters and repr, the status table of daemon replies,
the proxy credential an attached session mints, and session_constants."""
import asyncio
import inspect
import time

import pytest

import quorvel
from quorvel import Region, Session

REGION = Region.us_east_1()
INTENT = "x-quorvel-core-token-intent"


def direct(daemon):
    return Session.direct(daemon.endpoint, daemon.agent_token)


def attached(aws_env, guests, **kwargs):
    vm = aws_env.model.add_vm()
    daemon = guests.for_vm(vm)
    return Session.attach(REGION, vm.zarizov_id, vm.endpoint, daemon.agent_token, **kwargs), vm, daemon


# ---- Building sessions -------------------------------------------------------------------------


def test_direct_builds_a_session_and_sends_nothing(daemon):
    s = direct(daemon)
    assert (s.endpoint, s.agent_token, s.port, s.egress_posture, s.proxy_mint_count) == (
        daemon.endpoint, daemon.agent_token, 9000, "unsealed", None)
    assert repr(s) == f'Session(endpoint="{daemon.endpoint}", port=9000)'
    assert daemon.agent_token not in repr(s)
    assert daemon.requests == []


def test_attach_builds_a_proxied_session_without_contacting_anything(aws_env, control_plane):
    vm = aws_env.model.add_vm()
    nobody = "127.0.0.1:9"  # nothing listens here: attach does not look
    s = Session.attach(REGION, vm.zarizov_id, nobody, "tok")
    assert (s.endpoint, s.port, s.egress_posture, s.proxy_mint_count) == (nobody, 9000, "unsealed", 0)
    s = Session.attach(REGION, vm.zarizov_id, nobody, "tok", port=8443, request_timeout=None)
    assert s.port == 8443
    assert control_plane.requests == []
    # Only the first daemon request finds out.
    with pytest.raises(quorvel.RetryableError) as e:
        s.health()
    assert str(e.value) == "GET /v1/health failed on the wire: connection refused"
    assert s.proxy_mint_count == 1


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"request_timeout": 0}, quorvel.InvalidArgError, "request timeout must be positive"),
        ({"request_timeout": 0.0}, quorvel.InvalidArgError, "request timeout must be positive"),
        ({"request_timeout": -1.0}, quorvel.InvalidArgError,
         "-1 seconds is not a duration: it must be finite, non-negative and below 2^64"),
        ({"port": 65536}, OverflowError, None),
        ({"port": "9000"}, TypeError, None),
    ],
)
def test_attach_refuses_bad_arguments_before_any_traffic(aws_env, control_plane, kwargs, error, message):
    with pytest.raises(error) as e:
        Session.attach(REGION, "zv-0123", "127.0.0.1:9", "tok", **kwargs)
    if message is not None:
        assert str(e.value) == message
    assert control_plane.requests == []


def test_attach_takes_a_region_object(aws_env):
    with pytest.raises(TypeError):
        Session.attach("us-east-1", "zv-0123", "127.0.0.1:9", "tok")


def test_sessions_have_no_constructor():
    for cls in (Session, quorvel.Health, quorvel.HookObservation, quorvel.HandlerOutcome, quorvel.IdentityStep):
        with pytest.raises(TypeError):
            cls()


# ---- Health ------------------------------------------------------------------------------------


def test_health_is_read_without_the_agent_token(daemon):
    daemon.set_disk(available_bytes=5000, reserve_bytes=100)
    h = direct(daemon).health()
    body = daemon.health_body()
    assert (h.version, h.bootstrapped, h.available_bytes, h.reserve_bytes, h.under_pressure) == (
        body["version"], True, 5000, 100, False)
    assert (h.identity_degraded, h.identity_repaired, h.busy, h.execs, h.hooks, h.hooks_dropped) == (
        False, True, False, 0, [], 0)
    assert h.identity_steps == [] and h.image_env_keys is None
    assert repr(h) == f'Health(version="{body["version"]}", bootstrapped=true, identity_degraded=false, busy=false, execs=0)'
    request = daemon.last("Health")
    assert (request.method, request.target) == ("GET", "/v1/health")
    assert request.header("Authorization") is None and request.header(INTENT) is None
    assert request.header("X-aws-proxy-auth") is None and request.header("X-aws-proxy-port") is None


def test_health_records_and_their_reprs(daemon):
    daemon.reply("Health", json={
        "version": "2.0", "bootstrapped": True, "identity_degraded": True, "identity_repaired": True,
        "busy": True, "execs": 7, "hooks_dropped": 3, "image_env_keys": 12,
        "hooks": [
            {"hook": "run", "fired_at": 1700000000, "handler": None},
            {"hook": "ready", "fired_at": 1700000005,
             "handler": {"exit_code": 0, "signal": None, "timed_out": True, "duration_ms": 900, "error": None}},
            {"hook": "suspend", "fired_at": 1700000009, "handler": {"duration_ms": 1, "error": 'not "executable"'}},
        ],
        "identity_steps": [{"name": "hostname", "outcome": "repaired"},
                           {"name": "boot-id", "outcome": "failed", "error": "EROFS"}],
    })
    h = direct(daemon).health()
    assert (h.busy, h.execs, h.hooks_dropped, h.image_env_keys, h.identity_degraded) == (True, 7, 3, 12, True)
    run, ready, suspend = h.hooks
    assert (run.hook, run.fired_at, run.handler) == ("run", 1700000000, None)
    assert repr(run) == 'HookObservation(hook="run", fired_at=1700000000, handler=None)'
    out = ready.handler
    assert (out.exit_code, out.signal, out.timed_out, out.duration_ms, out.error, out.succeeded) == (
        0, None, True, 900, None, False)
    assert repr(ready) == (
        'HookObservation(hook="ready", fired_at=1700000005, handler=HandlerOutcome(exit_code=Some(0), signal=None, '
        'timed_out=true, duration_ms=900, error=None))')
    assert repr(suspend.handler) == (
        'HandlerOutcome(exit_code=None, signal=None, timed_out=false, duration_ms=1, error=Some("not \\"executable\\""))')
    assert suspend.handler.succeeded is False
    steps = h.identity_steps
    assert [(s.name, s.outcome, s.error) for s in steps] == [("hostname", "repaired", None), ("boot-id", "failed", "EROFS")]
    assert repr(steps[1]) == 'IdentityStep(name="boot-id", outcome="failed", error=Some("EROFS"))'
    # Lists are new on every read, and their items are copies.
    assert h.hooks is not h.hooks and h.identity_steps is not h.identity_steps
    assert h.hooks[1].handler is not h.hooks[1].handler


@pytest.mark.parametrize("disk", ["absent", None])
def test_a_reply_without_a_disk_report(daemon, disk):
    body = {"version": "v", "bootstrapped": False, "identity_degraded": False, "identity_repaired": False}
    if disk is None:
        body["disk"] = None
    daemon.reply("Health", json=body)
    h = direct(daemon).health()
    assert (h.available_bytes, h.reserve_bytes, h.under_pressure) == (None, None, None)
    assert (h.busy, h.execs, h.hooks, h.hooks_dropped, h.identity_steps, h.image_env_keys) == (False, 0, [], 0, [], None)


SCHEMA_HINT = "; check /v1/schema for the daemon's protocol version"


@pytest.mark.parametrize(
    "body, detail",
    [
        ('{"version":"v","bootstrapped":true,"identity_degraded":false,"identity_repaired":true,'
         '"hooks":[{"hook":"run","fired_at":1,"handler":{"exit_code":0}}]}',
         "missing field `duration_ms` at line 1 column 147"),
        ("[]", "invalid length 0, expected struct Health with 11 elements at line 1 column 2"),
        ("<html>", "expected value at line 1 column 1"),
    ],
)
def test_a_body_the_client_cannot_read(daemon, body, detail):
    daemon.reply("Health", body=body, content_type="application/json")
    with pytest.raises(quorvel.ProtocolError) as e:
        direct(daemon).health()
    assert str(e.value) == "GET /v1/health answered a body this client cannot read: " + detail + SCHEMA_HINT
    assert e.value.wire_kind == "ProtocolError"


# ---- The status table --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "status, error, wire_kind",
    [
        (400, quorvel.ProtocolError, "ProtocolError"),
        (401, quorvel.CredentialsError, "Unauthorized"),
        (403, quorvel.ProtocolError, None),
        (404, quorvel.ProtocolError, "NotFound"),
        (405, quorvel.ProtocolError, None),
        (408, quorvel.RetryableError, "RequestTimeout"),
        (409, quorvel.ProtocolError, "Conflict"),
        (410, quorvel.ProtocolError, "StdinClosed"),
        (413, quorvel.ProtocolError, "TooLarge"),
        (418, quorvel.ProtocolError, None),
        (500, quorvel.RetryableError, "ServerError"),
        (502, quorvel.RetryableError, "ServerError"),
        (503, quorvel.RetryableError, "NotBootstrapped"),
        (507, quorvel.PlatformError, "InsufficientStorage"),
        (302, quorvel.ProtocolError, None),
    ],
)
def test_each_status_to_its_class_and_wire_kind(daemon, status, error, wire_kind):
    daemon.reply("Health", status, json={"error": "x", "message": "refused"})
    with pytest.raises(error) as e:
        direct(daemon).health()
    assert type(e.value) is error
    assert str(e.value) == f'GET /v1/health -> {status}: {{"error":"x","message":"refused"}}'
    assert e.value.wire_kind == wire_kind


def test_status_messages_quote_the_trimmed_start_of_the_body(daemon):
    s = direct(daemon)
    cases = [
        (b" \n\t ", "GET /v1/health -> 404"),
        (b"", "GET /v1/health -> 404"),
        (b"x" * 600, "GET /v1/health -> 404: " + "x" * 512),
        (b"  why\xff \n", "GET /v1/health -> 404: why\ufffd"),
    ]
    for body, message in cases:
        daemon.reply("Health", 404, body=body)
        with pytest.raises(quorvel.ProtocolError) as e:
            s.health()
        assert str(e.value) == message, body


def test_a_large_error_body_keeps_its_status(daemon):
    daemon.reply("Health", 500, body=b"e" * (300 * 1024))
    with pytest.raises(quorvel.RetryableError) as e:
        direct(daemon).health()
    assert e.value.wire_kind == "ServerError"
    assert str(e.value) == "GET /v1/health -> 500: " + "e" * 512


def test_a_daemon_that_does_not_answer_in_time(aws_env, guests):
    s, vm, daemon = attached(aws_env, guests, request_timeout=0.5)
    daemon.delay("Health", 120)  # a call that waited for the answer would succeed, late
    started = time.monotonic()
    with pytest.raises(quorvel.RetryableError) as e:
        s.health()
    assert time.monotonic() - started < 60  # its own deadline, long before the answer
    assert str(e.value) == "GET /v1/health exceeded its request timeout (including proxy authentication)"
    assert e.value.wire_kind == "Transport"


def test_a_dropped_connection_is_a_wire_failure(daemon):
    daemon.drop("Health", "reset")
    with pytest.raises(quorvel.RetryableError) as e:
        direct(daemon).health()
    assert str(e.value).startswith("GET /v1/health failed on the wire: ")
    assert e.value.wire_kind == "Transport"


@pytest.mark.parametrize("endpoint, shown, url", [
    ("https://user:SECRET@127.0.0.1:9", "https://<redacted>@127.0.0.1:9", "https://<redacted>@127.0.0.1:9"),
    ("user:SECRET@127.0.0.1:9/base", "<redacted>@127.0.0.1:9/base", "https://<redacted>@127.0.0.1:9/base"),
    ("http://SECRET@127.0.0.1:9", "http://<redacted>@127.0.0.1:9", "http://<redacted>@127.0.0.1:9"),
])
def test_a_password_in_the_endpoint_is_never_shown(endpoint, shown, url):
    s = Session.direct(endpoint, "tok")
    assert s.endpoint == endpoint
    assert repr(s) == f'Session(endpoint="{shown}", port=9000)'
    with pytest.raises(quorvel.ZarizovError) as e:
        s.health()
    assert str(e.value) == f'GET /v1/health cannot be sent to the session\'s endpoint: URL "{url}/v1/health" has user info'


@pytest.mark.parametrize("endpoint, why", [
    ("http://", 'URL "http:/v1/health" is not absolute'),
    ("https://vm.example:99999", 'URL "https://vm.example:99999/v1/health" has an invalid port'),
    ("ftp://vm.example", 'URL "https://ftp://vm.example/v1/health" has an invalid port'),
    ("https://[::1", 'URL "https://[::1/v1/health" has an unclosed IPv6 address'),
    ("vm .example", 'URL "https://vm .example/v1/health" contains whitespace or a control character'),
])
def test_an_endpoint_no_request_can_go_to_is_refused_not_retryable(endpoint, why):
    # A retry would meet the same endpoint: the mistake is the caller's to mend.
    with pytest.raises(quorvel.InvalidArgError) as e:
        Session.direct(endpoint, "tok").health()
    assert not isinstance(e.value, quorvel.RetryableError)
    assert e.value.wire_kind is None
    assert str(e.value) == f"GET /v1/health cannot be sent to the session's endpoint: {why}"


UNSENDABLE_TOKEN = ("the agent token holds a line break or a NUL byte, which no HTTP header can carry: pass the "
                    "token exactly as the VM was launched with it")


@pytest.mark.parametrize("token", ["tok\r\nX-Injected: 1", "tok\n", "\ntok", "to\rk", "to\x00k"])
@pytest.mark.parametrize("how", ["direct", "attached"])
def test_a_token_no_header_can_carry_is_an_argument_error_and_nothing_is_sent(
        aws_env, control_plane, guests, how, token):
    vm = aws_env.model.add_vm()
    daemon = guests.for_vm(vm)
    s = (Session.direct(daemon.endpoint, token) if how == "direct"
         else Session.attach(REGION, vm.zarizov_id, vm.endpoint, token))
    calls = [lambda: s.file_exists("/dev/null"), lambda: s.procs(),
             lambda: s.run_sync(["true"]), lambda: asyncio.run(s.file_exists_async("/dev/null"))]
    for call in calls:
        with pytest.raises(quorvel.InvalidArgError) as e:
            call()
        assert str(e.value) == UNSENDABLE_TOKEN
        assert (e.value.retryable, e.value.wire_kind) == (False, None)
    assert daemon.requests == []
    assert control_plane.requests == []


# ---- wait_until_ready --------------------------------------------------------------------------


def test_wait_until_ready_polls_until_bootstrapped(daemon):
    daemon.not_bootstrapped_for(1, status=503)
    started = time.monotonic()
    h = direct(daemon).wait_until_ready()
    assert h.bootstrapped
    assert [r.status for r in daemon.requests_for("Health")] == [503, 200]
    # One poll interval (2 s) between the reads, and done long before the
    # default timeout (120 s).
    assert 1.8 < time.monotonic() - started < 60


@pytest.mark.parametrize(
    "status, message",
    [
        (200, "the daemon was not bootstrapped within 0s"),
        (503, 'the daemon was not bootstrapped within 0s (last error: GET /v1/health -> 503: '
              '{"error":"not_bootstrapped","message":"the run hook has not landed yet"})'),
    ],
)
def test_wait_until_ready_times_out_with_the_last_error(daemon, status, message):
    daemon.not_bootstrapped_for(status=status)
    with pytest.raises(quorvel.TimeoutError) as e:
        direct(daemon).wait_until_ready(timeout=0.5)
    assert str(e.value) == message
    assert e.value.wire_kind is None
    assert len(daemon.requests_for("Health")) == 2


def test_wait_until_ready_ends_at_once_on_a_fatal_error(daemon):
    daemon.reply("Health", 401, json={"error": "unauthorized", "message": "no"})
    started = time.monotonic()
    with pytest.raises(quorvel.CredentialsError):
        direct(daemon).wait_until_ready(timeout=30)
    # The one read, and no other: a wait that went on polling would have read
    # again two seconds later, and ended at its timeout.
    assert len(daemon.requests_for("Health")) == 1
    assert time.monotonic() - started < 15


def test_wait_until_ready_checks_its_timeout(daemon):
    s = direct(daemon)
    for bad in (-1.0, float("nan"), float("inf")):
        with pytest.raises(quorvel.InvalidArgError):
            s.wait_until_ready(timeout=bad)
    with pytest.raises(TypeError):
        s.wait_until_ready(timeout="1")
    assert daemon.requests == []
    assert s.wait_until_ready(None).bootstrapped  # None is the default


def test_the_awaitable_twins(aws_env, daemon, guests):
    async def main():
        s = direct(daemon)
        h = await s.health_async()
        ready = await s.wait_until_ready_async(timeout=5)
        vm = aws_env.model.add_vm()
        a = await Session.attach_async(REGION, vm.zarizov_id, vm.endpoint, guests.for_vm(vm).agent_token)
        return h, ready, a, await a.health_async()

    h, ready, a, ah = asyncio.run(main())
    assert h.bootstrapped and ready.bootstrapped and ah.bootstrapped
    assert a.proxy_mint_count == 1


# ---- Through the endpoint proxy ----------------------------------------------------------------


def test_an_attached_session_mints_one_credential_for_its_daemon_port(aws_env, control_plane, guests):
    s, vm, daemon = attached(aws_env, guests)
    assert s.health().bootstrapped
    assert s.wait_until_ready().bootstrapped
    assert s.proxy_mint_count == 1
    mints = control_plane.requests_for("CreateZarizovAuthToken")
    assert len(mints) == 1
    assert mints[0].json() == {"expirationInMinutes": 60, "allowedPorts": [{"port": 9000}]}
    assert vm.zarizov_id in mints[0].target
    for request in daemon.requests_for("Health"):
        names = [name.lower() for name, _ in request.headers.items()]
        assert "x-aws-proxy-auth" in names and request.header("X-aws-proxy-port") == "9000"
        assert "authorization" not in names and INTENT not in names
        assert request.header("X-aws-proxy-auth") in aws_env.model.auth_tokens


def test_mint_failures(aws_env, control_plane, guests):
    aws_env.use_key(aws_env.store.unknown())
    refused, _, _ = attached(aws_env, guests)
    with pytest.raises(quorvel.CredentialsError) as e:
        refused.health()
    assert str(e.value).startswith("could not mint a proxy auth token for port(s) [9000]: ")
    assert str(e.value).endswith(
        "; the identity was refused, so the identical request fails the same way until the credential is fixed")
    assert e.value.wire_kind is None
    assert refused.proxy_mint_count == 0


def test_a_port_the_service_cannot_allow_is_refused_by_every_way_in(aws_env, control_plane, tmp_path):
    # One rule for a given port, whether a session is attached, adopted or
    # adopted by name: port 0 is refused at once, and nothing is sent.
    vm = aws_env.model.add_vm()
    registry = quorvel.NameRegistry(tmp_path / "state")
    registry.put(quorvel.NameRecord.from_dict({
        "name": "w1", "zarizovId": vm.zarizov_id, "endpoint": vm.endpoint, "agentToken": "tok",
        "region": "us-east-1", "at": 1700000000}))
    ways_in = [
        lambda: Session.attach(REGION, vm.zarizov_id, vm.endpoint, "tok", port=0),
        lambda: asyncio.run(Session.attach_async(REGION, vm.zarizov_id, vm.endpoint, "tok", port=0)),
        lambda: quorvel.Sandbox.adopt(REGION, vm.zarizov_id, vm.endpoint, "tok", port=0),
        lambda: quorvel.Sandbox.from_name(REGION, "w1", registry, port=0),
    ]
    for way_in in ways_in:
        with pytest.raises(quorvel.InvalidArgError) as e:
            way_in()
        assert str(e.value).startswith("port is 0, under the PortNumber minimum of 1 (service model ")
    assert control_plane.requests == []


def test_a_terminated_vm_refuses_the_mint(aws_env, control_plane, guests):
    s, vm, daemon = attached(aws_env, guests)
    vm._enter("TERMINATED")
    with pytest.raises(quorvel.RetryableError) as e:
        s.health()
    assert e.value.wire_kind == "AuthTokenMint"
    assert "could not mint a proxy auth token for port(s) [9000]: " in str(e.value)


# ---- session_constants -------------------------------------------------------------------------


def test_session_constants():
    first, second = quorvel.session_constants(), quorvel.session_constants()
    assert first == second and first is not second
    assert list(first.items()) == [
        ("defaultAgentPort", 9000),
        ("proxyAuthHeader", "X-aws-proxy-auth"),
        ("proxyPortHeader", "X-aws-proxy-port"),
        ("maxTokenLifetimeSeconds", 3600),
        ("defaultRefreshAfterSeconds", 1800),
        ("defaultExecWaitSeconds", 300.0),
        ("defaultReadyTimeoutSeconds", 120.0),
        ("defaultRunningTimeoutSeconds", 300.0),
        ("defaultLifecycleTimeoutSeconds", 300.0),
        ("lifecyclePollIntervalSeconds", 5.0),
        ("phases", ["running", "exited", "acked"]),
        ("streamKinds", ["stdout", "stderr"]),
    ]
    assert all(type(first[k]) is float for k in ("defaultExecWaitSeconds", "lifecyclePollIntervalSeconds"))
    first["phases"].append("gone")
    first["defaultAgentPort"] = 1
    assert quorvel.session_constants() == second
    assert quorvel.session_constants.__text_signature__ == "()"


def test_signatures():
    assert Session.attach.__text_signature__ == "(region, zarizov_id, endpoint, agent_token, *, port=None, request_timeout=None)"
    assert Session.wait_until_ready.__text_signature__ == "($self, timeout=120.0)"
    assert Session.health.__text_signature__ == "($self)"
    # The receiver is shown as CPython's own methods show it: named on the
    # class, gone once bound.
    assert str(inspect.signature(Session.sync_dir)) == "(self, /, local_dir, *, full=False, delete_timeout=None)"
    assert str(inspect.signature(Session.attach)) == "(region, zarizov_id, endpoint, agent_token, *, port=None, request_timeout=None)"
    assert Session.direct.__text_signature__ == "(endpoint, agent_token)"
    assert Session.health.__doc__.endswith("Unauthenticated liveness.")
    assert Session.attach.__doc__.endswith("with a short `request_timeout`. Never publish or log `agent_token`.")
    assert Session.__doc__ == "One running ZarizOV's control API, with the proxy auth handled for you."
