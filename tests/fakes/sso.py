"""Fake IAM Identity Center (SSO) portal: GetRoleCredentials.

    GET /federation/credentials?role_name=<role>&account_id=<account>
    x-amz-sso_bearer_token: <access token from the SSO cache>

Access tokens are granted with `grant`; an unknown token is answered 401
UnauthorizedException, a known token without that account and role 403
ForbiddenException. Every call mints a fresh temporary key in the shared
store. Reached through AWS_ENDPOINT_URL_SSO.
"""

from __future__ import annotations

import secrets
import threading
import uuid
from dataclasses import dataclass, field
from typing import Optional

from .credentials import DEFAULT_ACCOUNT
from .server import FakeServer, RecordedRequest, Reply

TOKEN_HEADER = "x-amz-sso_bearer_token"


@dataclass
class Grant:
    access_token: str
    roles: set = field(default_factory=set)  # {(account_id, role_name)}


def sso_error(status: int, error_type: str, message: str) -> Reply:
    return Reply(status, {"message": message}, headers=[("x-amzn-ErrorType", error_type)])


class SSOPortal(FakeServer):
    name = "sso"
    default_content_type = "application/json"

    def __init__(self, store, **kwargs) -> None:
        super().__init__(store, **kwargs)
        self._state_lock = threading.Lock()
        self.reset_state()

    def reset_state(self) -> None:
        with self._state_lock:
            self.grants: dict = {}
            self.credential_lifetime = 3600.0

    def reset(self) -> None:
        super().reset()
        self.reset_state()

    def grant(
        self,
        access_token: Optional[str] = None,
        *,
        account_id: str = DEFAULT_ACCOUNT,
        role_name: str = "QuorvelDeveloper",
    ) -> str:
        """Accept ``access_token`` (a new one when None) for that account and role."""
        token = access_token or "QVSSO" + secrets.token_urlsafe(40)
        with self._state_lock:
            self.grants.setdefault(token, Grant(token)).roles.add((account_id, role_name))
        return token

    def operations(self) -> list:
        return ["GetRoleCredentials"]

    def route(self, request: RecordedRequest):
        if request.method == "GET" and request.path == "/federation/credentials":
            return "GetRoleCredentials", {}
        return None, {}

    def standard_headers(self, request: RecordedRequest) -> list:
        return [("x-amzn-RequestId", str(uuid.uuid4()))]

    def authenticate(self, request: RecordedRequest) -> Optional[Reply]:
        if request.operation is None:
            return None
        token = request.header(TOKEN_HEADER)
        with self._state_lock:
            grant = self.grants.get(token or "")
        if grant is None:
            return sso_error(401, "UnauthorizedException", "Session token not found or invalid")
        request.extra["grant"] = grant
        return None

    def unknown_route(self, request: RecordedRequest) -> Reply:
        return sso_error(404, "ResourceNotFoundException", f"no route for {request.method} {request.path}")

    def handle(self, request: RecordedRequest) -> Reply:
        params = request.query_params
        account, role = params.get("account_id"), params.get("role_name")
        if not account or not role:
            return sso_error(400, "InvalidRequestException", "role_name and account_id are required")
        grant: Grant = request.extra["grant"]
        if (account, role) not in grant.roles:
            return sso_error(403, "ForbiddenException", "No access")
        cred = self.store.mint(
            "sso",
            account=account,
            arn=f"arn:aws:sts::{account}:assumed-role/AWSReservedSSO_{role}_0123456789abcdef/quorvel-dev",
            user_id=f"AROAQUORVELSSO:quorvel-dev",
            lifetime=self.credential_lifetime,
        )
        request.extra["served"] = cred
        return Reply(
            200,
            {
                "roleCredentials": {
                    "accessKeyId": cred.access_key_id,
                    "secretAccessKey": cred.secret_access_key,
                    "sessionToken": cred.session_token,
                    "expiration": int(cred.expiration.timestamp() * 1000),
                }
            },
        )
