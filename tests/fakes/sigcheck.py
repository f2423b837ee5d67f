"""Verification of AWS Signature Version 4 ``Authorization`` headers.

The peers recompute the signature of every incoming request with botocore's
signer, for the secret the credential store holds for the access key, and
compare. ``lambda`` and ``sts`` requests follow the general rules (path
normalised and encoded twice); ``s3`` requests follow S3's (path encoded
once, not normalised, ``x-amz-content-sha256`` required and checked against
the body).

`verify` never raises for a bad request: it returns a `SignatureCheck`
whose ``reason`` names the first check that failed.
"""

from __future__ import annotations

import datetime as _dt
import hashlib
import hmac
from dataclasses import dataclass, field
from typing import Optional
from urllib.parse import quote, unquote_to_bytes, urlsplit

from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.compat import HTTPHeaders
from botocore.credentials import Credentials

from .credentials import Credential, CredentialStore, utcnow

ALGORITHM = "AWS4-HMAC-SHA256"
UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
MAX_SKEW_SECONDS = 15 * 60

# Every value `SignatureCheck.reason` can take, in the order they are checked.
REASONS = (
    "missing-authorization",
    "malformed-authorization",
    "unknown-access-key",
    "revoked-access-key",
    "wrong-service",
    "wrong-region",
    "missing-date",
    "malformed-date",
    "date-mismatch",
    "request-time-skewed",
    "host-not-signed",
    "signed-header-missing",
    "header-not-signed",
    "missing-session-token",
    "invalid-session-token",
    "expired-token",
    "missing-content-sha256",
    "content-sha256-mismatch",
    "signature-mismatch",
)


@dataclass
class SignatureCheck:
    ok: bool
    reason: Optional[str] = None
    detail: str = ""
    access_key_id: Optional[str] = None
    credential: Optional[Credential] = None
    date: Optional[str] = None
    region: Optional[str] = None
    service: Optional[str] = None
    signed_headers: list = field(default_factory=list)
    provided_signature: Optional[str] = None
    expected_signature: Optional[str] = None
    canonical_request: Optional[str] = None
    string_to_sign: Optional[str] = None
    payload_hash: Optional[str] = None

    def __bool__(self) -> bool:
        return self.ok

    def fail(self, reason: str, detail: str) -> "SignatureCheck":
        assert reason in REASONS, reason
        self.ok = False
        self.reason = reason
        self.detail = detail
        return self


class _ExactHeaders:
    """Signs exactly the headers the client listed, nothing more."""

    def __init__(self, credentials, service_name, region_name, signed):
        super().__init__(credentials, service_name, region_name)
        self._signed = signed

    def headers_to_sign(self, request):
        out = HTTPHeaders()
        for name, value in self._signed:
            out[name] = value
        return out


class _GeneralVerifier(_ExactHeaders, SigV4Auth):
    pass


class _S3Verifier(_ExactHeaders, S3SigV4Auth):
    pass


def _header_pairs(headers) -> list:
    if headers is None:
        return []
    if hasattr(headers, "items"):
        return [(str(k), str(v)) for k, v in headers.items()]
    return [(str(k), str(v)) for k, v in headers]


def parse_authorization(value: str) -> Optional[dict]:
    """Split an ``AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=...`` value."""
    algorithm, _, rest = value.strip().partition(" ")
    if algorithm != ALGORITHM or not rest:
        return None
    parts = {}
    for piece in rest.split(","):
        key, sep, val = piece.strip().partition("=")
        if not sep:
            return None
        parts[key] = val
    if not {"Credential", "SignedHeaders", "Signature"} <= parts.keys():
        return None
    scope = parts["Credential"].split("/")
    if len(scope) != 5 or scope[4] != "aws4_request" or not all(scope):
        return None
    return {
        "access_key_id": scope[0],
        "date": scope[1],
        "region": scope[2],
        "service": scope[3],
        "signed_headers": parts["SignedHeaders"].split(";") if parts["SignedHeaders"] else [],
        "signature": parts["Signature"],
    }


def _s3_canonical_path(path: str) -> str:
    # S3 signs the key as it names the object: every segment encoded once.
    return "/".join(quote(unquote_to_bytes(seg), safe="-_.~") for seg in path.split("/")) or "/"


def verify(
    method: str,
    target: str,
    headers,
    body: bytes,
    *,
    service: str,
    store: CredentialStore,
    region: Optional[str] = None,
    allow_unsigned_payload: bool = True,
    now: Optional[_dt.datetime] = None,
    max_skew: float = MAX_SKEW_SECONDS,
) -> SignatureCheck:
    """Check one request's SigV4 signature.

    ``target`` is the request target exactly as received (path and query,
    percent-encoding untouched). ``region`` None accepts any region in the
    credential scope (it is reported in the result).
    """
    pairs = _header_pairs(headers)
    by_name: dict = {}
    for name, value in pairs:
        by_name.setdefault(name.lower(), []).append(value)
    body = body or b""
    check = SignatureCheck(ok=False)

    auth_values = by_name.get("authorization")
    if not auth_values:
        return check.fail("missing-authorization", "the request carries no Authorization header")
    parsed = parse_authorization(auth_values[0])
    if parsed is None:
        return check.fail(
            "malformed-authorization",
            f"the Authorization header is not a {ALGORITHM} header with Credential, SignedHeaders and Signature",
        )
    check.access_key_id = parsed["access_key_id"]
    check.date = parsed["date"]
    check.region = parsed["region"]
    check.service = parsed["service"]
    check.signed_headers = parsed["signed_headers"]
    check.provided_signature = parsed["signature"]

    cred = store.get(parsed["access_key_id"])
    if cred is None:
        return check.fail("unknown-access-key", f"the access key {parsed['access_key_id']} is not known")
    check.credential = cred
    if cred.revoked:
        return check.fail("revoked-access-key", f"the access key {cred.access_key_id} was revoked")
    if parsed["service"] != service:
        return check.fail(
            "wrong-service",
            f"Credential should be scoped to correct service: '{service}', not '{parsed['service']}'",
        )
    if region is not None and parsed["region"] != region:
        return check.fail(
            "wrong-region",
            f"Credential should be scoped to a valid region, '{region}', not '{parsed['region']}'",
        )

    amz_dates = by_name.get("x-amz-date")
    if not amz_dates:
        return check.fail("missing-date", "the request carries no X-Amz-Date header")
    amz_date = amz_dates[0].strip()
    try:
        stamp = _dt.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=_dt.timezone.utc)
    except ValueError:
        return check.fail("malformed-date", f"X-Amz-Date {amz_date!r} is not in the form YYYYMMDDTHHMMSSZ")
    if amz_date[:8] != parsed["date"]:
        return check.fail(
            "date-mismatch",
            f"the credential scope date {parsed['date']} differs from X-Amz-Date {amz_date}",
        )
    skew = abs(((now or utcnow()) - stamp).total_seconds())
    if skew > max_skew:
        return check.fail("request-time-skewed", f"X-Amz-Date {amz_date} is {skew:.0f} s away from the peer's clock")

    signed = [h.strip().lower() for h in parsed["signed_headers"]]
    if "host" not in signed:
        return check.fail("host-not-signed", "the host header must be signed")
    for name in signed:
        if name not in by_name:
            return check.fail("signed-header-missing", f"the signed header {name!r} is not in the request")
    must_sign = ["x-amz-date", "x-amz-security-token", "x-amz-content-sha256"]
    if service == "s3":
        must_sign = [n for n in by_name if n.startswith("x-amz-")]
    for name in must_sign:
        if name in by_name and name not in signed:
            return check.fail("header-not-signed", f"the header {name!r} is present but not signed")

    tokens = by_name.get("x-amz-security-token")
    if cred.temporary:
        if not tokens:
            return check.fail(
                "missing-session-token",
                f"{cred.access_key_id} is a temporary key and the request carries no X-Amz-Security-Token",
            )
        if tokens[0] != cred.session_token:
            return check.fail("invalid-session-token", "the X-Amz-Security-Token does not belong to the access key")
    elif tokens:
        return check.fail(
            "invalid-session-token",
            f"{cred.access_key_id} is a long-term key but the request carries an X-Amz-Security-Token",
        )
    if cred.expired(now):
        return check.fail("expired-token", f"the credentials of {cred.access_key_id} expired at {cred.expiration}")

    actual_hash = hashlib.sha256(body).hexdigest()
    content_hashes = by_name.get("x-amz-content-sha256")
    if service == "s3":
        if not content_hashes:
            return check.fail("missing-content-sha256", "S3 requires the x-amz-content-sha256 header")
        declared = content_hashes[0].strip()
        if declared == UNSIGNED_PAYLOAD and allow_unsigned_payload:
            pass
        elif declared != actual_hash:
            return check.fail(
                "content-sha256-mismatch",
                f"x-amz-content-sha256 is {declared} but the body's SHA-256 is {actual_hash}",
            )
        check.payload_hash = declared
    else:
        if content_hashes and content_hashes[0].strip() != actual_hash:
            return check.fail(
                "content-sha256-mismatch",
                f"x-amz-content-sha256 is {content_hashes[0].strip()} but the body's SHA-256 is {actual_hash}",
            )
        check.payload_hash = actual_hash

    split = urlsplit(target if target.startswith("/") else "/" + target)
    path = split.path or "/"
    if service == "s3":
        path = _s3_canonical_path(path)
    url = "https://peer.test" + path + (f"?{split.query}" if split.query else "")
    signed_pairs = [(n.lower(), v) for n, v in pairs if n.lower() in signed]
    request_headers = HTTPHeaders()
    for name, value in signed_pairs:
        request_headers[name] = value
    request = AWSRequest(method=method.upper(), url=url, headers=request_headers, data=body)
    request.context["timestamp"] = amz_date
    verifier_cls = _S3Verifier if service == "s3" else _GeneralVerifier
    verifier = verifier_cls(
        Credentials(cred.access_key_id, cred.secret_access_key, cred.session_token),
        parsed["service"],
        parsed["region"],
        signed_pairs,
    )
    canonical = verifier.canonical_request(request)
    to_sign = verifier.string_to_sign(request, canonical)
    expected = verifier.signature(to_sign, request)
    check.canonical_request = canonical
    check.string_to_sign = to_sign
    check.expected_signature = expected
    if not hmac.compare_digest(expected, parsed["signature"]):
        return check.fail(
            "signature-mismatch",
            "The request signature we calculated does not match the signature you provided.",
        )
    check.ok = True
    return check


def signature_mismatch_text(check: SignatureCheck) -> str:
    """The explanation AWS services give for a mismatch, with the canonical forms."""
    return (
        "The request signature we calculated does not match the signature you provided. "
        "Check your AWS Secret Access Key and signing method. Consult the service documentation for details.\n\n"
        "The Canonical String for this request should have been\n"
        f"'{check.canonical_request}'\n\n"
        "The String-to-Sign should have been\n"
        f"'{check.string_to_sign}'\n"
    )


def sign_headers(
    credential: Credential,
    method: str,
    url: str,
    *,
    service: str,
    region: str,
    headers: Optional[dict] = None,
    body: bytes = b"",
) -> dict:
    """Sign a request with botocore and return the headers to send (for tests)."""
    request = AWSRequest(method=method, url=url, headers=dict(headers or {}), data=body)
    signer_cls = S3SigV4Auth if service == "s3" else SigV4Auth
    signer_cls(credential.botocore(), service, region).add_auth(request)
    return dict(request.headers.items())


