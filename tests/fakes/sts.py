"""Fake AWS STS: the form-encoded Query API with XML replies.

Actions: GetCallerIdentity and AssumeRole (signed, SigV4 "sts"), and
AssumeRoleWithWebIdentity (unsigned, as in AWS). Assumed roles get
temporary keys from the shared credential store, so every peer accepts
requests signed with them. The operation name scripts are keyed by is the
Action.
"""

from __future__ import annotations

import re
import secrets
import uuid
from typing import Optional
from urllib.parse import parse_qsl
from xml.sax.saxutils import escape

from .credentials import iso8601
from .server import RecordedRequest, Reply, SignedFakeServer

NS = "https://sts.amazonaws.com/doc/2011-06-15/"
VERSION = "2011-06-15"
ROLE_ARN = re.compile(r"^arn:aws:iam::(\d{12}):role/(?:[\w+=,.@-]+/)*([\w+=,.@-]{1,64})$")
SESSION_NAME = re.compile(r"^[\w+=,.@-]{2,64}$")


def _xml(tag: str, value) -> str:
    return f"<{tag}>{escape(str(value))}</{tag}>"


def sts_error(status: int, code: str, message: str, kind: str = "Sender") -> Reply:
    body = (
        f'<ErrorResponse xmlns="{NS}">\n'
        f"  <Error>\n    <Type>{kind}</Type>\n    {_xml('Code', code)}\n    {_xml('Message', message)}\n  </Error>\n"
        f"  {_xml('RequestId', uuid.uuid4())}\n</ErrorResponse>\n"
    )
    return Reply(status, body, content_type="text/xml")


def sts_result(action: str, inner: str) -> Reply:
    body = (
        f'<{action}Response xmlns="{NS}">\n'
        f"  <{action}Result>\n{inner}  </{action}Result>\n"
        f"  <ResponseMetadata>\n    {_xml('RequestId', uuid.uuid4())}\n  </ResponseMetadata>\n"
        f"</{action}Response>\n"
    )
    return Reply(200, body, content_type="text/xml")


class STS(SignedFakeServer):
    name = "sts"
    signing_service = "sts"
    default_content_type = "text/xml"

    ACTIONS = ("GetCallerIdentity", "AssumeRole", "AssumeRoleWithWebIdentity")

    def __init__(self, store, **kwargs) -> None:
        super().__init__(store, **kwargs)
        self.reset_state()

    def reset_state(self) -> None:
        # None accepts any non-empty web identity token; a set accepts only its members.
        self.web_identity_tokens: Optional[set] = None
        self.denied_roles: set = set()
        self.max_session_seconds = 43200

    def reset(self) -> None:
        super().reset()
        self.reset_state()

    def operations(self) -> list:
        return list(self.ACTIONS)

    def unsigned_operations(self) -> set:
        return {"AssumeRoleWithWebIdentity"}

    def params(self, request: RecordedRequest) -> dict:
        params = dict(parse_qsl(request.query, keep_blank_values=True))
        if request.method == "POST":
            params.update(request.form())
        return params

    def route(self, request: RecordedRequest):
        if request.path != "/" or request.method not in ("POST", "GET"):
            return None, {}
        params = self.params(request)
        request.extra["params"] = params
        action = params.get("Action")
        if action in self.ACTIONS:
            return action, {}
        return None, {}

    def standard_headers(self, request: RecordedRequest) -> list:
        return [("x-amzn-RequestId", str(uuid.uuid4()))]

    def refuse_signature(self, request: RecordedRequest, check) -> Reply:
        reason = check.reason
        if reason == "missing-authorization":
            return sts_error(403, "MissingAuthenticationToken", "Request is missing Authentication Token")
        if reason in ("unknown-access-key", "revoked-access-key", "invalid-session-token", "missing-session-token"):
            return sts_error(403, "InvalidClientTokenId", "The security token included in the request is invalid.")
        if reason == "expired-token":
            return sts_error(400, "ExpiredToken", "The security token included in the request is expired")
        if reason in ("malformed-authorization", "missing-date", "malformed-date", "host-not-signed"):
            return sts_error(400, "IncompleteSignature", check.detail)
        if reason == "signature-mismatch":
            from .sigcheck import signature_mismatch_text

            return sts_error(403, "SignatureDoesNotMatch", signature_mismatch_text(check))
        return sts_error(403, "SignatureDoesNotMatch", check.detail)

    def unknown_route(self, request: RecordedRequest) -> Reply:
        action = request.extra.get("params", {}).get("Action")
        if not action:
            return sts_error(400, "MissingAction", "Missing Action")
        return sts_error(400, "InvalidAction", f"Could not find operation {action} for version {VERSION}")

    def internal_error(self, request: RecordedRequest, text: str) -> Reply:
        return sts_error(500, "InternalFailure", text, kind="Receiver")

    # -- operations --------------------------------------------------------

    def handle(self, request: RecordedRequest) -> Reply:
        params = request.extra["params"]
        if params.get("Version") != VERSION:
            return sts_error(400, "InvalidAction", f"Could not find operation {request.operation} for version {params.get('Version')}")
        if request.operation == "GetCallerIdentity":
            who = request.principal
            inner = f"    {_xml('Arn', who.arn)}\n    {_xml('UserId', who.user_id)}\n    {_xml('Account', who.account)}\n"
            return sts_result("GetCallerIdentity", inner)
        return self._assume(request, params)

    def _assume(self, request: RecordedRequest, params: dict) -> Reply:
        action = request.operation
        role_arn = params.get("RoleArn", "")
        session = params.get("RoleSessionName", "")
        m = ROLE_ARN.match(role_arn)
        if not m:
            return sts_error(400, "ValidationError", f"{role_arn!r} is not a valid role ARN")
        if not SESSION_NAME.match(session):
            return sts_error(400, "ValidationError", "RoleSessionName must be 2 to 64 characters of [\\w+=,.@-]")
        try:
            duration = int(params.get("DurationSeconds", "3600"))
        except ValueError:
            return sts_error(400, "ValidationError", "DurationSeconds must be an integer")
        if not 900 <= duration <= self.max_session_seconds:
            return sts_error(
                400, "ValidationError", f"DurationSeconds must be between 900 and {self.max_session_seconds}"
            )
        if role_arn in self.denied_roles:
            caller = request.principal.arn if request.principal else "the web identity"
            return sts_error(403, "AccessDenied", f"User: {caller} is not authorized to perform: sts:{action} on resource: {role_arn}")
        token = params.get("WebIdentityToken")
        if action == "AssumeRoleWithWebIdentity":
            if not token:
                return sts_error(400, "ValidationError", "WebIdentityToken is required")
            if self.web_identity_tokens is not None and token not in self.web_identity_tokens:
                return sts_error(400, "InvalidIdentityToken", "Couldn't verify the web identity token")
        account, role = m.group(1), m.group(2)
        role_id = "AROA" + secrets.token_hex(8).upper()
        assumed_arn = f"arn:aws:sts::{account}:assumed-role/{role}/{session}"
        cred = self.store.mint(
            f"sts:{action}",
            account=account,
            arn=assumed_arn,
            user_id=f"{role_id}:{session}",
            lifetime=duration,
        )
        request.extra["minted"] = cred
        inner = ""
        if action == "AssumeRoleWithWebIdentity":
            inner += f"    {_xml('SubjectFromWebIdentityToken', 'quorvel-test-subject')}\n"
            inner += f"    {_xml('Audience', 'sts.amazonaws.com')}\n"
            inner += f"    {_xml('Provider', 'quorvel-test-idp')}\n"
        inner += (
            "    <AssumedRoleUser>\n"
            f"      {_xml('AssumedRoleId', cred.user_id)}\n      {_xml('Arn', assumed_arn)}\n"
            "    </AssumedRoleUser>\n"
            "    <Credentials>\n"
            f"      {_xml('AccessKeyId', cred.access_key_id)}\n"
            f"      {_xml('SecretAccessKey', cred.secret_access_key)}\n"
            f"      {_xml('SessionToken', cred.session_token)}\n"
            f"      {_xml('Expiration', iso8601(cred.expiration))}\n"
            "    </Credentials>\n"
        )
        return sts_result(action, inner)
