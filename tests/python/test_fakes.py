"""The local AWS peers work, with botocore as the client.

These tests need no compiled quorvel: they drive the peers with botocore
(its clients, its signer, its credential providers) and raw HTTP, and check
that valid signatures pass, bad ones get 403, and scripts, delays and
dropped connections behave as the library's tests will rely on.
"""

from __future__ import annotations

import datetime as dt
import hashlib
import http.client
import json
import os
import socket
import ssl
import time
from urllib.parse import quote, urlsplit

import botocore.auth
import botocore.credentials
import botocore.httpsession
import botocore.session
import botocore.tokens
import pytest
from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.exceptions import ClientError
from botocore.httpsession import URLLib3Session
from botocore.utils import ContainerMetadataFetcher, InstanceMetadataFetcher

from fakes import Credential, CredentialStore, Reply, TestPKI, verify
from fakes.credentials import OTHER_ACCOUNT
from fakes.service_model import MODEL_DATE

NO_RETRIES = Config(retries={"total_max_attempts": 1})


# ---------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------


def sign(cred, method, url, *, service="lambda", region="us-east-1", body=b"", headers=None, signer=None):
    request = AWSRequest(
        method=method,
        url=url,
        data=body,
        headers={"content-type": "application/json", **(headers or {})},
    )
    signer = signer or (S3SigV4Auth if service == "s3" else SigV4Auth)
    signer(cred.botocore(), service, region).add_auth(request)
    return request


def send(env, request, *, body=None, timeout=10.0, headers=None):
    """Send a (signed) AWSRequest over a fresh TLS connection; returns
    (status, headers, body bytes)."""
    parts = urlsplit(request.url)
    ctx = env.peers.pki.client_context()
    conn = http.client.HTTPSConnection(parts.hostname, parts.port, context=ctx, timeout=timeout)
    target = parts.path + (f"?{parts.query}" if parts.query else "")
    all_headers = dict(request.headers.items())
    all_headers.update(headers or {})
    try:
        conn.request(request.method, target, body=request.body if body is None else body, headers=all_headers)
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()


def cp_url(env, path):
    return env.control_plane.url + "/" + MODEL_DATE + path


def cp_call(env, method, path, *, body=None, cred=None, region="us-east-1", **kw):
    data = b"" if body is None else json.dumps(body).encode()
    request = sign(cred or env.store.default, method, cp_url(env, path), body=data, region=region)
    status, headers, raw = send(env, request, **kw)
    return status, headers, (json.loads(raw) if raw else None)


def botocore_session(env, cred=None):
    session = botocore.session.Session()
    cred = cred or env.store.default
    session.set_credentials(cred.access_key_id, cred.secret_access_key, cred.session_token)
    return session


def client(env, service, cred=None, **kw):
    session = botocore_session(env, cred)
    return session.create_client(service, region_name=kw.pop("region", "us-east-1"), verify=str(env.ca_file), **kw)


# ---------------------------------------------------------------------------
# environment and TLS
# ---------------------------------------------------------------------------


def test_aws_env_points_everything_at_the_peers(aws_env):
    peers = aws_env.peers
    assert os.environ["SSL_CERT_FILE"] == str(aws_env.ca_file)
    assert aws_env.ca_file.read_bytes() == peers.pki.ca_pem
    assert os.environ["AWS_ENDPOINT_URL_LAMBDA"] == peers.control_plane.url
    assert os.environ["AWS_ENDPOINT_URL_S3"] == peers.s3.url
    assert os.environ["AWS_ENDPOINT_URL_STS"] == peers.sts.url
    assert os.environ["AWS_ENDPOINT_URL_SSO"] == peers.sso.url
    assert os.environ["AWS_EC2_METADATA_SERVICE_ENDPOINT"] == peers.imds.url
    assert os.environ["AWS_EC2_METADATA_DISABLED"] == "true"
    assert os.environ["AWS_REGION"] == "us-east-1"
    assert os.environ["AWS_ACCESS_KEY_ID"] == aws_env.store.default.access_key_id
    assert os.environ["HOME"] == str(aws_env.home)
    assert not (aws_env.home / ".aws").exists()
    assert "AWS_PROFILE" not in os.environ and "AWS_SESSION_TOKEN" not in os.environ
    for peer in peers.all:
        assert urlsplit(peer.url).hostname == "127.0.0.1"
        assert peer._httpd.server_address[0] == "127.0.0.1"


def test_reset_forgets_scripts_recordings_state_and_minted_keys(aws_env):
    cp = aws_env.control_plane
    cp.reply("GetZarizov", 500, times=None)
    aws_env.model.add_vm(zarizov_id="zv-seeded")
    cp_call(aws_env, "GET", "/managed-zarizov-images")
    minted = aws_env.store.mint("test")
    aws_env.peers.reset()
    assert cp.requests == [] and cp.pending_scripts() == []
    assert aws_env.model.vms == {}
    assert aws_env.store.get(minted.access_key_id) is None
    assert aws_env.store.get(aws_env.store.default.access_key_id) is not None


@pytest.mark.parametrize("hostname", ["127.0.0.1", "localhost"])
def test_server_certificate_is_issued_by_the_test_ca(aws_env, hostname):
    ctx = aws_env.peers.pki.client_context()
    with socket.create_connection(("127.0.0.1", aws_env.control_plane.port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname=hostname) as tls:
            assert tls.version() in ("TLSv1.2", "TLSv1.3")
            assert tls.selected_alpn_protocol() in (None, "http/1.1")


def test_a_client_trusting_another_ca_is_refused(aws_env, tmp_path):
    sts = aws_env.peers.sts
    stranger = TestPKI(tmp_path / "other-ca").client_context()
    with socket.create_connection(("127.0.0.1", sts.port), timeout=5) as raw:
        with pytest.raises(ssl.SSLCertVerificationError):
            stranger.wrap_socket(raw, server_hostname="127.0.0.1")
    # The peer notes the failed handshake, not as a failure of its own, and keeps serving.
    deadline = time.monotonic() + 5
    while not sts.connection_errors and time.monotonic() < deadline:
        time.sleep(0.02)
    assert sts.connection_errors and not sts.errors
    assert client(aws_env, "sts", endpoint_url=sts.url).get_caller_identity()["Account"]


def test_peers_refuse_to_listen_beyond_loopback(aws_env):
    from fakes import S3

    with pytest.raises(ValueError):
        S3(aws_env.store, host="0.0.0.0")


# ---------------------------------------------------------------------------
# control plane: signatures
# ---------------------------------------------------------------------------


PUBLISHED_EXAMPLES = [
    # The worked examples of AWS's SigV4 documentation (IAM ListUsers; S3 GET with a Range).
    ("iam", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "GET",
     "/?Action=ListUsers&Version=2010-05-08",
     [("Host", "iam.amazonaws.com"), ("Content-Type", "application/x-www-form-urlencoded; charset=utf-8"),
      ("X-Amz-Date", "20150830T123600Z")],
     "20150830", "content-type;host;x-amz-date", "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"),
    ("s3", "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "GET", "/test.txt",
     [("Host", "examplebucket.s3.amazonaws.com"), ("Range", "bytes=0-9"),
      ("x-amz-content-sha256", hashlib.sha256(b"").hexdigest()), ("x-amz-date", "20130524T000000Z")],
     "20130524", "host;range;x-amz-content-sha256;x-amz-date",
     "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"),
]


@pytest.mark.parametrize("service, akid, secret, method, target, headers, day, signed, signature", PUBLISHED_EXAMPLES,
                         ids=[e[0] for e in PUBLISHED_EXAMPLES])
def test_verifier_agrees_with_the_published_examples(service, akid, secret, method, target, headers, day, signed,
                                                      signature):
    store = CredentialStore()
    store.add_static("documented", akid, secret)
    stamp = next(v for k, v in headers if k.lower() == "x-amz-date")
    when = dt.datetime.strptime(stamp, "%Y%m%dT%H%M%SZ").replace(tzinfo=dt.timezone.utc)
    for sig, ok in ((signature, True), (signature[::-1], False)):
        auth = f"AWS4-HMAC-SHA256 Credential={akid}/{day}/us-east-1/{service}/aws4_request, " \
               f"SignedHeaders={signed}, Signature={sig}"
        check = verify(method, target, headers + [("Authorization", auth)], b"", service=service, store=store, now=when)
        assert check.ok is ok, check.detail


def test_control_plane_accepts_a_botocore_signature_and_records_it(aws_env):
    status, headers, body = cp_call(aws_env, "GET", "/managed-zarizov-images")
    assert status == 200, body
    assert headers["x-amzn-RequestId"]
    assert body["items"][0]["imageArn"] == "arn:aws:lambda:us-east-1:aws:zarizov-image:al2023-1"
    rec = aws_env.control_plane.last("ListManagedZarizovImages")
    assert rec.method == "GET"
    assert rec.path == "/2025-09-09/managed-zarizov-images"
    assert rec.region == "us-east-1"
    assert rec.access_key_id == aws_env.store.default.access_key_id
    assert rec.signature.ok and rec.signature.service == "lambda"
    assert rec.header("content-type") == "application/json"
    assert rec.status == 200 and rec.outcome == "replied"


def test_encoded_path_components_are_signed_twice_and_decoded_once(aws_env):
    arn = "arn:aws:lambda:us-east-1:aws:zarizov-image:al2023-1"
    path = f"/managed-zarizov-images/{quote(arn, safe='')}/versions"
    status, _, body = cp_call(aws_env, "GET", path)
    assert status == 200, body
    assert [i["imageVersion"] for i in body["items"]] == ["1", "2"]
    rec = aws_env.control_plane.last()
    assert rec.path_params == {"imageArn": arn}
    assert "%253A" in rec.signature.canonical_request


def _expired_key(env):
    return env.store.mint("test", lifetime=-60)


def _without_token(env):
    minted = env.store.mint("test")
    return Credential(minted.access_key_id, minted.secret_access_key)


def _tamper_signature(request):
    auth = request.headers["Authorization"]
    request.headers.replace_header("Authorization", auth[:-1] + ("0" if auth[-1] != "0" else "1"))


BAD_SIGNATURES = [
    # (case, how the request goes wrong, error type, sigcheck reason)
    ("tampered signature", dict(mutate=_tamper_signature), "InvalidSignatureException", "signature-mismatch"),
    ("wrong secret", dict(cred=lambda env: Credential(env.store.default.access_key_id, "not-the-secret")),
     "InvalidSignatureException", "signature-mismatch"),
    ("unknown key", dict(cred=lambda env: env.store.unknown()), "UnrecognizedClientException", "unknown-access-key"),
    ("other service", dict(service="execute-api"), "InvalidSignatureException", "wrong-service"),
    ("S3 rules", dict(signer=S3SigV4Auth, path_suffix="/x%3Ay"), "InvalidSignatureException", "signature-mismatch"),
    ("body changed after signing", dict(body_after=b'{"allowedPorts":[]}'), "InvalidSignatureException",
     "signature-mismatch"),
    ("no Authorization", dict(mutate=lambda r: r.headers.__delitem__("Authorization")),
     "MissingAuthenticationTokenException", "missing-authorization"),
    ("expired temporary key", dict(cred=_expired_key), "ExpiredTokenException", "expired-token"),
    ("temporary key without its token", dict(cred=_without_token), "UnrecognizedClientException",
     "missing-session-token"),
    ("signed header removed", dict(cred=lambda env: env.store.mint("test"),
                                   mutate=lambda r: r.headers.__delitem__("X-Amz-Security-Token")),
     "InvalidSignatureException", "signed-header-missing"),
    ("signed 20 minutes ago", dict(skew=-20 * 60), "InvalidSignatureException", "request-time-skewed"),
]


@pytest.mark.parametrize("case, how, error_type, reason", BAD_SIGNATURES, ids=[c[0] for c in BAD_SIGNATURES])
def test_control_plane_answers_403_to_a_bad_signature(aws_env, monkeypatch, case, how, error_type, reason):
    cred = how.get("cred", lambda env: env.store.default)(aws_env)
    if "skew" in how:
        then = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None) + dt.timedelta(seconds=how["skew"])
        monkeypatch.setattr(botocore.auth, "get_current_datetime", lambda: then)
    body = b'{"allowedPorts":[{"port":9000}]}'
    vm = aws_env.model.add_vm()
    url = cp_url(aws_env, f"/dazoduve/{vm.zarizov_id}/auth-token") + how.get("path_suffix", "")
    request = sign(cred, "POST", url, body=body, service=how.get("service", "lambda"), signer=how.get("signer"))
    if "mutate" in how:
        how["mutate"](request)
    status, headers, raw = send(aws_env, request, body=how.get("body_after"))
    assert status == 403, raw
    assert headers["x-amzn-ErrorType"] == error_type
    assert "message" in json.loads(raw)
    rec = aws_env.control_plane.last()
    assert rec.outcome == "refused"
    assert rec.signature.reason == reason
    if reason == "signature-mismatch":
        assert "The Canonical String for this request should have been" in json.loads(raw)["message"]
    assert aws_env.model.auth_tokens == {}


def test_a_region_without_the_service_denies_with_a_null_message(aws_env):
    status, headers, body = cp_call(aws_env, "GET", "/managed-zarizov-images", region="eu-north-1")
    assert (status, headers["x-amzn-ErrorType"], body) == (403, "AccessDeniedException", {"message": None})
    assert aws_env.control_plane.last().region == "eu-north-1"


def test_unknown_routes_are_404_and_cannot_be_scripted(aws_env):
    status, headers, _ = cp_call(aws_env, "GET", "/no-such-collection")
    assert status == 404 and headers["x-amzn-ErrorType"] == "UnknownOperationException"
    assert aws_env.control_plane.last().operation is None
    with pytest.raises(ValueError):
        aws_env.control_plane.reply("NoSuchOperation", 200)


# ---------------------------------------------------------------------------
# control plane: service model
# ---------------------------------------------------------------------------


def test_vm_lifecycle_through_the_model(aws_env):
    image = aws_env.model.add_image("workbench")
    launch = {
        "imageIdentifier": image.arn,
        "ingressNetworkConnectors": [],
        "idlePolicy": {"maxIdleDurationSeconds": 600, "suspendedDurationSeconds": 3600, "autoResumeEnabled": True},
        "maximumDurationInSeconds": 3600,
        "runHookPayload": "{}",
        "clientToken": "run-test-0123456789abcdef",
    }
    status, _, vm = cp_call(aws_env, "POST", "/dazoduve", body=launch)
    assert status == 200 and vm["state"] == "PENDING" and vm["imageVersion"] == "1"
    vid = vm["zarizovId"]
    assert cp_call(aws_env, "POST", "/dazoduve", body=launch)[2]["zarizovId"] == vid  # client token replay
    steps = [
        ("GET", f"/dazoduve/{vid}", None, "RUNNING"),
        ("POST", f"/dazoduve/{vid}/suspend", {}, None),
        ("GET", f"/dazoduve/{vid}", None, "SUSPENDED"),
        ("POST", f"/dazoduve/{vid}/resume", {}, None),
        ("GET", f"/dazoduve/{vid}", None, "RUNNING"),
        ("DELETE", f"/dazoduve/{vid}", None, None),
        ("GET", f"/dazoduve/{vid}", None, "TERMINATED"),
    ]
    for method, path, body, state in steps:
        status, _, reply = cp_call(aws_env, method, path, body=body)
        assert status == 200, (method, path, reply)
        if state:
            assert reply["state"] == state
    status, headers, reply = cp_call(aws_env, "POST", f"/dazoduve/{vid}/resume", body={})
    assert (status, headers["x-amzn-ErrorType"]) == (409, "ConflictException")
    assert [r.operation for r in aws_env.control_plane.requests][-3:] == [
        "TerminateZarizov", "GetZarizov", "ResumeZarizov"]
    assert aws_env.control_plane.requests_for("RunZarizov")[0].json() == launch


def test_a_resume_may_move_the_vm_to_a_new_endpoint(aws_env):
    image = aws_env.model.add_image("workbench")
    launch = {"imageIdentifier": image.arn, "runHookPayload": json.dumps({"agent_token": "t" * 64})}
    vid = cp_call(aws_env, "POST", "/dazoduve", body=launch)[2]["zarizovId"]
    first = aws_env.peers.guests.for_vm(vid)
    first_endpoint = first.endpoint
    aws_env.model.resume_moves_endpoint = True
    for method, suffix in [("GET", ""), ("POST", "/suspend"), ("GET", ""), ("POST", "/resume")]:
        assert cp_call(aws_env, method, f"/dazoduve/{vid}{suffix}", body={} if method == "POST" else None)[0] == 200
    moved = cp_call(aws_env, "GET", f"/dazoduve/{vid}")[2]
    second = aws_env.peers.guests.for_vm(vid)
    assert second is not first and moved["endpoint"] == second.endpoint != first_endpoint
    assert second.agent_token == "t" * 64
    aws_env.model.reset()
    assert aws_env.model.resume_moves_endpoint is False


def test_auth_token_and_paginated_listing(aws_env):
    vms = [aws_env.model.add_vm() for _ in range(3)]
    status, _, reply = cp_call(
        aws_env, "POST", f"/dazoduve/{vms[0].zarizov_id}/auth-token",
        body={"expirationInMinutes": 60, "allowedPorts": [{"port": 9000}, {"allPorts": {}}]})
    assert status == 200
    value = reply["authToken"]["X-aws-proxy-auth"]
    assert aws_env.model.auth_tokens[value].zarizov_id == vms[0].zarizov_id
    aws_env.model.page_size = 2
    seen, token = [], None
    while True:
        path = "/dazoduve" + (f"?nextToken={quote(token, safe='')}" if token else "")
        status, _, page = cp_call(aws_env, "GET", path)
        assert status == 200
        seen += [i["zarizovId"] for i in page["items"]]
        token = page.get("nextToken")
        if not token:
            break
    assert seen == [vm.zarizov_id for vm in vms]
    assert len(aws_env.control_plane.requests_for("ListDazoduve")) == 2


def test_unknown_vm_is_resource_not_found(aws_env):
    status, headers, body = cp_call(aws_env, "GET", "/dazoduve/zv-missing")
    assert (status, headers["x-amzn-ErrorType"]) == (404, "ResourceNotFoundException")
    assert "zv-missing" in body["message"]


# ---------------------------------------------------------------------------
# scripted replies, delays, dropped connections
# ---------------------------------------------------------------------------


def _list(env, **kw):
    return cp_call(env, "GET", "/managed-zarizov-images", **kw)


def test_scripted_replies_are_used_in_order_then_the_model_answers(aws_env):
    cp = aws_env.control_plane
    cp.reply("ListManagedZarizovImages", 503, json={"message": "busy"}, times=2,
             headers={"x-amzn-ErrorType": "ServiceUnavailableException"})
    cp.reply("*", 429, json={"message": "slow down"})
    assert _list(aws_env)[0] == 503
    assert _list(aws_env)[0:3:2] == (503, {"message": "busy"})
    assert _list(aws_env)[0] == 429
    assert _list(aws_env)[0] == 200
    assert [r.scripted for r in cp.requests] == [True, True, True, False]
    assert cp.pending_scripts() == []


def test_repeated_and_conditional_and_computed_replies(aws_env):
    cp = aws_env.control_plane
    cp.reply("GetZarizov", 500, times=None, when=lambda r: r.path_params["zarizovIdentifier"] == "zv-flaky")
    cp.reply_with("ListDazoduve", lambda r: Reply(200, json={"items": [], "seen": r.query_params}))
    cp.reply_with("ListManagedZarizovImages", lambda r: None)  # falls through to the model
    for _ in range(3):
        assert cp_call(aws_env, "GET", "/dazoduve/zv-flaky")[0] == 500
    assert cp_call(aws_env, "GET", "/dazoduve/zv-other")[0] == 404
    assert cp_call(aws_env, "GET", "/dazoduve?imageVersion=7")[2]["seen"] == {"imageVersion": "7"}
    assert _list(aws_env)[0] == 200


def test_a_delay_holds_the_reply_and_can_outlast_the_client(aws_env):
    cp = aws_env.control_plane
    cp.delay("ListManagedZarizovImages", 0.3)
    started = dt.datetime.now()
    assert _list(aws_env)[0] == 200
    assert (dt.datetime.now() - started).total_seconds() >= 0.3
    cp.reply("ListManagedZarizovImages", 200, json={"items": []}, delay=5)
    with pytest.raises((socket.timeout, TimeoutError)):
        _list(aws_env, timeout=0.5)


@pytest.mark.parametrize("mode, errors", [
    ("close", (http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)),
    ("reset", (ConnectionError, ssl.SSLError, http.client.RemoteDisconnected)),
    ("truncate", (http.client.IncompleteRead,)),
])
def test_dropped_connections(aws_env, mode, errors):
    cp = aws_env.control_plane
    cp.drop("ListManagedZarizovImages", mode)
    with pytest.raises(errors):
        _list(aws_env)
    assert cp.last().outcome == f"dropped:{mode}"
    assert _list(aws_env)[0] == 200  # one-shot: the next request is answered


def test_wait_for_sees_requests_from_other_threads(aws_env):
    import threading

    worker = threading.Thread(target=lambda: _list(aws_env))
    worker.start()
    (rec,) = aws_env.control_plane.wait_for("ListManagedZarizovImages", timeout=5)
    worker.join()
    assert rec.operation == "ListManagedZarizovImages"


# ---------------------------------------------------------------------------
# S3
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("bucket, key", [
    ("quorvel.artifacts.dotted", "builds/context.zip"),
    ("quorvel-artifacts", "dir with blank/ctx.zip"),
    ("quorvel-artifacts", "/leading//doubled/"),
])
def test_s3_put_object_with_botocore(aws_env, bucket, key):
    # The library sends the body whole with its SHA-256; botocore's default
    # aws-chunked upload with a trailing checksum is switched off to match.
    config = Config(s3={"addressing_style": "path"}, request_checksum_calculation="when_required")
    s3 = client(aws_env, "s3", endpoint_url=aws_env.peers.s3.url, config=config)
    s3.put_object(Bucket=bucket, Key=key, Body=b"PK\x03\x04zip", ContentType="application/zip")
    stored = aws_env.peers.s3.object(bucket, key)
    assert stored.body == b"PK\x03\x04zip" and stored.content_type == "application/zip"
    rec = aws_env.peers.s3.last("PutObject")
    assert rec.extra["style"] == "path" and rec.signature.ok
    assert rec.header("x-amz-content-sha256") == hashlib.sha256(b"PK\x03\x04zip").hexdigest()
    if " " in key:
        assert "%20" in rec.target


def test_s3_virtual_hosted_style(aws_env):
    peer = aws_env.peers.s3
    url = f"https://quorvel-artifacts.localhost:{peer.port}/a%20b/c.zip"
    request = sign(aws_env.store.default, "PUT", url, service="s3", body=b"zip",
                   headers={"content-type": "application/zip"})
    ctx = aws_env.peers.pki.client_context()
    raw = socket.create_connection(("127.0.0.1", peer.port), timeout=5)
    conn = http.client.HTTPSConnection("127.0.0.1", peer.port, context=ctx, timeout=5)
    conn.sock = ctx.wrap_socket(raw, server_hostname="localhost")
    headers = dict(request.headers.items())
    headers["Host"] = f"quorvel-artifacts.localhost:{peer.port}"
    conn.request("PUT", "/a%20b/c.zip", body=b"zip", headers=headers)
    assert conn.getresponse().status == 200
    conn.close()
    rec = peer.last("PutObject")
    assert (rec.extra["style"], rec.extra["bucket"], rec.extra["key"]) == ("virtual-hosted", "quorvel-artifacts", "a b/c.zip")


def _s3_put(env, *, bucket="quorvel-artifacts", region="us-east-1", cred=None, signer=S3SigV4Auth,
            mutate=None, body=b"zip-bytes", body_after=None):
    url = f"{env.peers.s3.url}/{bucket}/builds/a.zip"
    request = sign(cred or env.store.default, "PUT", url, service="s3", region=region, body=body,
                   headers={"content-type": "application/zip"}, signer=signer)
    if mutate:
        mutate(request)
    return send(env, request, body=body_after)


S3_REFUSALS = [
    ("bad signature", dict(mutate=_tamper_signature), 403, "SignatureDoesNotMatch"),
    ("unknown key", dict(cred="unknown"), 403, "InvalidAccessKeyId"),
    ("body differs from x-amz-content-sha256", dict(body_after=b"other-bytes"), 400, "XAmzContentSHA256Mismatch"),
    ("no x-amz-content-sha256", dict(signer=SigV4Auth), 400, "InvalidRequest"),
    ("bucket in another region", dict(bucket="quorvel-artifacts-eu"), 400, "AuthorizationHeaderMalformed"),
    ("no such bucket", dict(bucket="quorvel-missing"), 404, "NoSuchBucket"),
]


@pytest.mark.parametrize("case, how, status, code", S3_REFUSALS, ids=[c[0] for c in S3_REFUSALS])
def test_s3_refusals(aws_env, case, how, status, code):
    if how.get("cred") == "unknown":
        how = {**how, "cred": aws_env.store.unknown()}
    got, headers, body = _s3_put(aws_env, **how)
    assert got == status, body
    assert f"<Code>{code}</Code>".encode() in body
    if code == "AuthorizationHeaderMalformed":
        assert b"<Region>eu-west-1</Region>" in body
    assert aws_env.peers.s3.objects == {}


def test_s3_unsigned_payload_is_a_switch(aws_env):
    class UnsignedPayload(S3SigV4Auth):
        def _should_sha256_sign_payload(self, request):
            return False

    assert _s3_put(aws_env, signer=UnsignedPayload)[0] == 200
    aws_env.peers.s3.allow_unsigned_payload = False
    assert _s3_put(aws_env, signer=UnsignedPayload)[0] == 400


# ---------------------------------------------------------------------------
# STS
# ---------------------------------------------------------------------------


def test_sts_get_caller_identity_per_key(aws_env):
    for cred in (aws_env.store.default, aws_env.store.other):
        ident = client(aws_env, "sts", cred, endpoint_url=aws_env.peers.sts.url).get_caller_identity()
        assert (ident["Account"], ident["Arn"]) == (cred.account, cred.arn)
    rec = aws_env.peers.sts.last("GetCallerIdentity")
    assert rec.form() == {"Action": "GetCallerIdentity", "Version": "2011-06-15"}
    assert rec.signature.service == "sts"
    assert rec.header("Content-Type").startswith("application/x-www-form-urlencoded")


def test_sts_assume_role_mints_keys_every_peer_accepts(aws_env):
    sts = client(aws_env, "sts", endpoint_url=aws_env.peers.sts.url)
    role = f"arn:aws:iam::{OTHER_ACCOUNT}:role/Builder"
    got = sts.assume_role(RoleArn=role, RoleSessionName="quorvel-test", DurationSeconds=900)["Credentials"]
    minted = aws_env.store.get(got["AccessKeyId"])
    assert minted.session_token == got["SessionToken"] and minted.account == OTHER_ACCOUNT
    ident = client(aws_env, "sts", minted, endpoint_url=aws_env.peers.sts.url).get_caller_identity()
    assert ident["Arn"] == f"arn:aws:sts::{OTHER_ACCOUNT}:assumed-role/Builder/quorvel-test"
    assert cp_call(aws_env, "GET", "/managed-zarizov-images", cred=minted)[0] == 200


def test_sts_web_identity_is_unsigned_and_checks_the_token(aws_env):
    sts = client(aws_env, "sts", endpoint_url=aws_env.peers.sts.url)
    role = "arn:aws:iam::123456789012:role/Ci"
    got = sts.assume_role_with_web_identity(RoleArn=role, RoleSessionName="ci", WebIdentityToken="jwt-1")
    assert aws_env.store.get(got["Credentials"]["AccessKeyId"]) is not None
    assert aws_env.peers.sts.last().signature is None
    aws_env.peers.sts.web_identity_tokens = {"jwt-2"}
    with pytest.raises(ClientError) as err:
        sts.assume_role_with_web_identity(RoleArn=role, RoleSessionName="ci", WebIdentityToken="jwt-1")
    assert err.value.response["Error"]["Code"] == "InvalidIdentityToken"


@pytest.mark.parametrize("cred, code", [("unknown", "InvalidClientTokenId"), ("wrong-secret", "SignatureDoesNotMatch")])
def test_sts_refuses_bad_signatures(aws_env, cred, code):
    from fakes import Credential

    bad = aws_env.store.unknown() if cred == "unknown" else Credential(aws_env.store.default.access_key_id, "nope")
    sts = client(aws_env, "sts", bad, endpoint_url=aws_env.peers.sts.url, config=NO_RETRIES)
    with pytest.raises(ClientError) as err:
        sts.get_caller_identity()
    assert err.value.response["Error"]["Code"] == code
    assert err.value.response["ResponseMetadata"]["HTTPStatusCode"] == 403


def test_sts_scripted_xml_reply(aws_env):
    aws_env.peers.sts.reply("GetCallerIdentity", 200, body=(
        '<GetCallerIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><GetCallerIdentityResult>'
        "<Arn>arn:aws:iam::12345678901:user/x</Arn><UserId>X</UserId><Account>12345678901</Account>"
        "</GetCallerIdentityResult></GetCallerIdentityResponse>"))
    ident = client(aws_env, "sts", endpoint_url=aws_env.peers.sts.url).get_caller_identity()
    assert ident["Account"] == "12345678901"


# ---------------------------------------------------------------------------
# IMDS, container credentials, SSO portal
# ---------------------------------------------------------------------------


def _imds_fetcher(env):
    fetcher = InstanceMetadataFetcher(
        timeout=5, num_attempts=1, base_url=env.peers.imds.url, env={"AWS_EC2_METADATA_DISABLED": "false"})
    fetcher._session = URLLib3Session(timeout=5, verify=str(env.ca_file))
    return fetcher


def test_imds_v2_token_then_role_then_credentials(aws_env):
    creds = _imds_fetcher(aws_env).retrieve_iam_role_credentials()
    imds = aws_env.peers.imds
    assert creds["role_name"] == imds.role_name
    served = aws_env.store.get(creds["access_key"])
    assert served.source == "imds" and served.session_token == creds["token"]
    assert imds.operations_seen() == ["PutToken", "GetRoleName", "GetCredentials"]
    assert imds.last("GetCredentials").header("X-aws-ec2-metadata-token") == imds.last("PutToken").extra["token"]
    assert cp_call(aws_env, "GET", "/managed-zarizov-images", cred=served)[0] == 200


@pytest.mark.parametrize("method, path, headers, status", [
    ("GET", "/latest/meta-data/iam/security-credentials/", {}, 401),
    ("GET", "/latest/meta-data/iam/security-credentials/", {"X-aws-ec2-metadata-token": "forged"}, 401),
    ("PUT", "/latest/api/token", {}, 400),
    ("PUT", "/latest/api/token", {"X-aws-ec2-metadata-token-ttl-seconds": "21601"}, 400),
    ("PUT", "/latest/api/token", {"X-aws-ec2-metadata-token-ttl-seconds": "60"}, 200),
])
def test_imds_token_rules(aws_env, method, path, headers, status):
    request = AWSRequest(method=method, url=aws_env.peers.imds.url + path, headers=headers)
    assert send(aws_env, request)[0] == status


def test_imds_rotation_serves_a_new_key(aws_env):
    first = _imds_fetcher(aws_env).retrieve_iam_role_credentials()["access_key"]
    assert _imds_fetcher(aws_env).retrieve_iam_role_credentials()["access_key"] == first
    aws_env.peers.imds.rotate()
    assert _imds_fetcher(aws_env).retrieve_iam_role_credentials()["access_key"] != first


@pytest.mark.parametrize("configured, sent, ok", [
    (None, None, True), ("Bearer s3cr3t", "Bearer s3cr3t", True), ("Bearer s3cr3t", None, False),
    ("Bearer s3cr3t", "Bearer wrong", False)])
def test_container_credentials(aws_env, configured, sent, ok):
    peer = aws_env.peers.container_credentials
    peer.authorization = configured
    assert peer.full_uri.startswith("http://127.0.0.1:")
    fetcher = ContainerMetadataFetcher(sleep=lambda _: None)
    fetcher.RETRY_ATTEMPTS = 1
    headers = {"Authorization": sent} if sent else None
    if ok:
        got = fetcher.retrieve_full_uri(peer.full_uri, headers=headers)
        assert aws_env.store.get(got["AccessKeyId"]).source == "container"
    else:
        with pytest.raises(Exception):
            fetcher.retrieve_full_uri(peer.full_uri, headers=headers)
        assert peer.last().status == 401


def test_sso_portal_get_role_credentials(aws_env):
    portal = aws_env.peers.sso
    token = portal.grant(account_id="123456789012", role_name="Dev")
    sso = client(aws_env, "sso", endpoint_url=portal.url, config=NO_RETRIES)
    got = sso.get_role_credentials(roleName="Dev", accountId="123456789012", accessToken=token)["roleCredentials"]
    assert aws_env.store.get(got["accessKeyId"]).source == "sso"
    rec = portal.last("GetRoleCredentials")
    assert rec.query_params == {"role_name": "Dev", "account_id": "123456789012"}
    for role, access, code in (("Admin", token, "ForbiddenException"), ("Dev", "stale", "UnauthorizedException")):
        with pytest.raises(ClientError) as err:
            sso.get_role_credentials(roleName=role, accountId="123456789012", accessToken=access)
        assert err.value.response["Error"]["Code"] == code


# ---------------------------------------------------------------------------
# the whole credential chain, resolved by botocore from the environment
# ---------------------------------------------------------------------------


CHAIN_SOURCES = [
    ("static key", lambda env: None, "static", None),
    ("web identity", lambda env: env.use_web_identity(), "sts:AssumeRoleWithWebIdentity", ("sts", "AssumeRoleWithWebIdentity")),
    ("assume-role profile", lambda env: env.use_assume_role_profile(), "sts:AssumeRole", ("sts", "AssumeRole")),
    ("sso-session profile", lambda env: env.use_sso_profile(), "sso", ("sso", "GetRoleCredentials")),
    ("container", lambda env: env.use_container_credentials("Bearer tok"), "container",
     ("container_credentials", "GetCredentials")),
    ("container, token file", lambda env: env.use_container_credentials("Bearer tok", via_file=True), "container",
     ("container_credentials", "GetCredentials")),
    ("instance metadata", lambda env: env.use_imds(), "imds", ("imds", "GetCredentials")),
]


@pytest.mark.parametrize("case, setup, source, peer_op", CHAIN_SOURCES, ids=[c[0] for c in CHAIN_SOURCES])
def test_botocore_resolves_credentials_from_the_environment(aws_env, monkeypatch, case, setup, source, peer_op):
    # botocore fixes its SSO token cache directory from HOME at import time.
    for holder in (botocore.tokens.SSOTokenProvider, botocore.credentials.SSOProvider):
        monkeypatch.setattr(holder, "_SSO_TOKEN_CACHE_DIR", str(aws_env.aws_dir / "sso" / "cache"))
    # Its metadata client trusts only certifi's bundle; trust the test CA instead.
    monkeypatch.setattr(
        botocore.httpsession, "get_cert_path", lambda verify: str(aws_env.ca_file) if verify is True else verify)
    setup(aws_env)
    session = botocore.session.Session()
    creds = session.get_credentials().get_frozen_credentials()
    cred = aws_env.store.get(creds.access_key)
    assert cred is not None and cred.source == source
    if peer_op:
        peer, op = peer_op
        assert getattr(aws_env.peers, peer).requests_for(op)
    # Whatever the source, the key signs requests the control plane accepts.
    assert cp_call(aws_env, "GET", "/managed-zarizov-images", cred=cred)[0] == 200
