"""Fake Amazon Bedrock runtime: the OpenAI-compatible endpoint Codex calls,
authorised by a Bedrock bearer token.

A token is accepted only when it is the prefix "bedrock-api-key-" followed by
the base64 of a presigned ``CallWithBearerToken`` address on the global host
"bedrock.amazonaws.com" with "&Version=1" appended, whose SigV4 query
signature botocore recomputes for a key the credential store knows (session
token included), and which is still valid at the peer's clock: X-Amz-Date
plus X-Amz-Expires and the signing credentials' own expiry both ahead of it.
Anything else is answered 403 with the first check that failed.

``now`` (Unix seconds, None for the real clock) sets the peer's clock, so a
test can step past a token's expiry. `check_token` is the same check for a
token in hand.
"""

from __future__ import annotations

import base64
import binascii
import datetime as _dt
import hmac
import json as _json
import time
from dataclasses import dataclass
from typing import Optional
from urllib.parse import parse_qsl

from botocore.auth import SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

from .credentials import CredentialStore
from .server import FakeServer, RecordedRequest, Reply

PREFIX = "bedrock-api-key-"
HOST = "bedrock.amazonaws.com"
ACTION = "CallWithBearerToken"
VERSION_SUFFIX = "&Version=1"

# Every value `TokenCheck.reason` can take, in the order they are checked.
REASONS = (
    "missing-bearer",
    "bad-prefix",
    "bad-base64",
    "wrong-host",
    "missing-version",
    "wrong-action",
    "malformed-presign",
    "unknown-access-key",
    "invalid-session-token",
    "signature-mismatch",
    "token-expired",
    "credentials-expired",
)


@dataclass
class TokenCheck:
    ok: bool
    reason: Optional[str] = None
    detail: str = ""
    access_key_id: Optional[str] = None
    region: Optional[str] = None
    expires_at: Optional[float] = None  # X-Amz-Date + X-Amz-Expires
    decoded: str = ""

    def fail(self, reason: str, detail: str) -> "TokenCheck":
        assert reason in REASONS, reason
        self.ok, self.reason, self.detail = False, reason, detail
        return self


def check_token(token: str, store: CredentialStore, now: Optional[float] = None) -> TokenCheck:
    """Whether Bedrock would honour ``token`` at ``now`` (Unix seconds)."""
    check = TokenCheck(ok=False)
    if not token.startswith(PREFIX):
        return check.fail("bad-prefix", f"a Bedrock API key begins with {PREFIX!r}")
    try:
        decoded = base64.b64decode(token[len(PREFIX):], validate=True).decode()
    except (binascii.Error, UnicodeDecodeError) as err:
        return check.fail("bad-base64", f"the key is not base64 of a text: {err}")
    check.decoded = decoded
    if not decoded.startswith(HOST + "/?"):
        return check.fail("wrong-host", f"the presigned address is not on {HOST}")
    if not decoded.endswith(VERSION_SUFFIX):
        return check.fail("missing-version", "the presigned address does not end with &Version=1")
    query = decoded[len(HOST) + 2 : -len(VERSION_SUFFIX)]
    pairs = parse_qsl(query, keep_blank_values=True, strict_parsing=True)
    params = dict(pairs)
    if params.get("Action") != ACTION or pairs[0] != ("Action", ACTION):
        return check.fail("wrong-action", f"the presigned request is not Action={ACTION}")
    try:
        scope = params["X-Amz-Credential"].split("/")
        amz_date = params["X-Amz-Date"]
        expires = int(params["X-Amz-Expires"])
        signature = params["X-Amz-Signature"]
        if params["X-Amz-Algorithm"] != "AWS4-HMAC-SHA256" or params["X-Amz-SignedHeaders"] != "host":
            raise ValueError("algorithm or signed headers")
        if len(scope) != 5 or scope[3] != "bedrock" or scope[4] != "aws4_request":
            raise ValueError("credential scope")
        signed_at = _dt.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=_dt.timezone.utc)
    except (KeyError, ValueError) as err:
        return check.fail("malformed-presign", f"the presigned query is incomplete: {err}")
    check.access_key_id, check.region = scope[0], scope[2]
    check.expires_at = signed_at.timestamp() + expires
    cred = store.get(scope[0])
    if cred is None:
        return check.fail("unknown-access-key", f"the access key {scope[0]} is not known")
    if params.get("X-Amz-Security-Token") != cred.session_token:
        return check.fail("invalid-session-token", "the security token does not belong to the access key")

    request = AWSRequest(method="POST", url=f"https://{HOST}/?Action={ACTION}", headers={"host": HOST})
    request.context["timestamp"] = amz_date
    auth = SigV4QueryAuth(Credentials(cred.access_key_id, cred.secret_access_key, cred.session_token), "bedrock",
                          scope[2], expires=expires)
    auth._modify_request_before_signing(request)
    expected = auth.signature(auth.string_to_sign(request, auth.canonical_request(request)), request)
    if not hmac.compare_digest(expected, signature):
        return check.fail("signature-mismatch", "the presigned signature does not match botocore's")
    clock = time.time() if now is None else now
    if check.expires_at <= clock:
        return check.fail("token-expired", "the bearer token has expired")
    if cred.expiration is not None and cred.expiration.timestamp() <= clock:
        return check.fail("credentials-expired", "the credentials that signed the bearer token have expired")
    check.ok = True
    return check


class Bedrock(FakeServer):
    """Serves POST /openai/v1/responses and /openai/v1/chat/completions."""

    name = "bedrock"

    ROUTES = {"/openai/v1/responses": "Responses", "/openai/v1/chat/completions": "ChatCompletions"}

    def __init__(self, store: CredentialStore, **kwargs) -> None:
        super().__init__(store, **kwargs)
        self.now: Optional[float] = None

    def reset(self) -> None:
        super().reset()
        self.now = None

    @property
    def base_url(self) -> str:
        """What Codex's configuration names: the runtime address plus /openai/v1."""
        return self.url + "/openai/v1"

    def operations(self) -> list:
        return list(self.ROUTES.values())

    def route(self, request: RecordedRequest) -> tuple:
        op = self.ROUTES.get(request.path) if request.method == "POST" else None
        return op, {}

    def authenticate(self, request: RecordedRequest) -> Optional[Reply]:
        value = request.header("Authorization") or ""
        scheme, _, token = value.partition(" ")
        if scheme != "Bearer" or not token:
            check = TokenCheck(ok=False).fail("missing-bearer", "the request carries no bearer token")
        else:
            check = check_token(token, self.store, self.now)
        request.extra["token_check"] = check
        if check.ok:
            return None
        return Reply(403, {"message": check.detail, "reason": check.reason})

    def handle(self, request: RecordedRequest) -> Reply:
        try:
            body = _json.loads(request.body or b"{}")
        except ValueError:
            return Reply(400, {"message": "the body is not JSON"})
        model = body.get("model") if isinstance(body, dict) else None
        return Reply(200, {"object": "response", "model": model, "output_text": f"fake answer from {model}"})
