"""Fake EC2 instance metadata service, IMDSv2 only.

    PUT /latest/api/token                      (X-aws-ec2-metadata-token-ttl-seconds: 1..21600)
    GET /latest/meta-data/iam/security-credentials/           -> role name
    GET /latest/meta-data/iam/security-credentials/<role>     -> credentials JSON
    GET /latest/meta-data/iam/security-credentials-extended/[<role>]  (same, plus AccountId)
    GET /latest/meta-data/placement/region                    -> region

Every GET needs a live token in X-aws-ec2-metadata-token (401 otherwise).
The credentials are minted in the shared store on first use and served
until they expire or `rotate()` is called.
"""

from __future__ import annotations

import secrets
import threading
import time
from typing import Optional

from .credentials import Credential, ServesRoleCredential, iso8601
from .server import FakeServer, RecordedRequest, Reply, Router

TOKEN_TTL_HEADER = "X-aws-ec2-metadata-token-ttl-seconds"
TOKEN_HEADER = "X-aws-ec2-metadata-token"


class IMDS(ServesRoleCredential, FakeServer):
    name = "imds"
    source = "imds"
    session_name = "i-0quorveltest"
    user_id = "AROAQUORVELIMDS:i-0quorveltest"
    server_header = "EC2ws"
    default_content_type = "text/plain"

    def __init__(self, store, **kwargs) -> None:
        super().__init__(store, **kwargs)
        self.router = Router()
        self.router.add("PUT", "/latest/api/token", "PutToken")
        for base in ("security-credentials", "security-credentials-extended"):
            suffix = "Extended" if base.endswith("extended") else ""
            self.router.add("GET", f"/latest/meta-data/iam/{base}", f"GetRoleName{suffix}")
            self.router.add("GET", f"/latest/meta-data/iam/{base}/{{role}}", f"GetCredentials{suffix}")
        self.router.add("GET", "/latest/meta-data/placement/region", "GetRegion")
        self._state_lock = threading.Lock()
        self.reset_state()

    def reset_state(self) -> None:
        with self._state_lock:
            self.role_name = "quorvel-instance-role"
            self.region = "us-east-1"
            self.account = "123456789012"
            self.credential_lifetime = 6 * 3600.0
            self.tokens: dict = {}  # token -> expiry (monotonic)
            self.credential: Optional[Credential] = None
            self.extended_api = True  # False answers the extended paths with 404

    def reset(self) -> None:
        super().reset()
        self.reset_state()

    def operations(self) -> list:
        return self.router.operations()

    def route(self, request: RecordedRequest):
        path = request.path
        if path.endswith("/") and path != "/":
            path = path[:-1]
        route, params = self.router.match(request.method, path)
        return (route.operation, params) if route else (None, {})

    def authenticate(self, request: RecordedRequest) -> Optional[Reply]:
        if request.operation == "PutToken" or request.operation is None:
            return None
        token = request.header(TOKEN_HEADER)
        with self._state_lock:
            expiry = self.tokens.get(token or "")
        if expiry is None or expiry < time.monotonic():
            return Reply(401, b"")
        return None

    def unknown_route(self, request: RecordedRequest) -> Reply:
        return Reply(404, b"Not Found", content_type="text/html")

    def handle(self, request: RecordedRequest) -> Reply:
        op = request.operation
        if op == "PutToken":
            if request.header("X-Forwarded-For"):
                return Reply(403, b"")
            ttl = request.header(TOKEN_TTL_HEADER)
            try:
                seconds = int(ttl or "")
            except ValueError:
                return Reply(400, b"")
            if not 1 <= seconds <= 21600:
                return Reply(400, b"")
            token = "QVIMDS" + secrets.token_urlsafe(32)
            with self._state_lock:
                self.tokens[token] = time.monotonic() + seconds
            request.extra["token"] = token
            return Reply(200, token, headers=[(TOKEN_TTL_HEADER, str(seconds))])
        if op.endswith("Extended") and not self.extended_api:
            return self.unknown_route(request)
        if op.startswith("GetRoleName"):
            return Reply(200, self.role_name)
        if op == "GetRegion":
            return Reply(200, self.region)
        if request.path_params.get("role") != self.role_name:
            return self.unknown_route(request)
        cred = self.current_credential()
        doc = {
            "Code": "Success",
            "LastUpdated": iso8601(cred.minted_at),
            "Type": "AWS-HMAC",
            "AccessKeyId": cred.access_key_id,
            "SecretAccessKey": cred.secret_access_key,
            "Token": cred.session_token,
            "Expiration": iso8601(cred.expiration),
        }
        if op.endswith("Extended"):
            doc["AccountId"] = cred.account
        request.extra["served"] = cred
        return Reply(200, doc, content_type="text/plain")
