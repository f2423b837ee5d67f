"""Fake Amazon S3: PutObject (plus GetObject/HeadObject to read back).

Both addressing styles are served: path style (``/bucket/key``) and
virtual-hosted style (``Host: bucket.localhost:PORT``). Requests are checked
with S3's signing rules: the key is signed encoded once and not normalised,
and ``x-amz-content-sha256`` must be present, signed, and equal to the
body's SHA-256 (``UNSIGNED-PAYLOAD`` is accepted unless
``allow_unsigned_payload`` is turned off).

Buckets live in a region; a request signed for another region is answered
400 AuthorizationHeaderMalformed naming the bucket's region, an unknown
bucket 404 NoSuchBucket. Errors are S3's XML documents.
"""

from __future__ import annotations

import base64
import datetime as _dt
import hashlib
import secrets
import threading
from dataclasses import dataclass, field
from typing import Optional
from urllib.parse import unquote_to_bytes
from xml.sax.saxutils import escape

from . import sigcheck
from .credentials import DEFAULT_ACCOUNT, utcnow
from .server import RecordedRequest, Reply, SignedFakeServer

DEFAULT_BUCKETS = {
    "quorvel-artifacts": "us-east-1",
    "quorvel.artifacts.dotted": "us-east-1",
    "quorvel-artifacts-eu": "eu-west-1",
}


@dataclass
class StoredObject:
    bucket: str
    key: str
    body: bytes
    content_type: Optional[str]
    etag: str
    stored_at: _dt.datetime = field(default_factory=utcnow)
    principal: Optional[str] = None


def error_xml(code: str, message: str, **fields: str) -> bytes:
    extra = "".join(f"<{k}>{escape(str(v))}</{k}>" for k, v in fields.items())
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f"<Error><Code>{escape(code)}</Code><Message>{escape(message)}</Message>{extra}"
        f"<RequestId>{secrets.token_hex(8).upper()}</RequestId>"
        f"<HostId>{base64.b64encode(secrets.token_bytes(24)).decode()}</HostId></Error>"
    ).encode()


def s3_error(status: int, code: str, message: str, **fields: str) -> Reply:
    return Reply(status, error_xml(code, message, **fields), content_type="application/xml")


class S3(SignedFakeServer):
    name = "s3"
    signing_service = "s3"
    server_header = "AmazonS3"
    default_content_type = "application/xml"

    def __init__(self, store, **kwargs) -> None:
        super().__init__(store, **kwargs)
        self._objects_lock = threading.Lock()
        self.reset_state()

    def reset_state(self) -> None:
        with self._objects_lock:
            self.buckets: dict = dict(DEFAULT_BUCKETS)  # name -> region
            self.bucket_owners: dict = {name: DEFAULT_ACCOUNT for name in DEFAULT_BUCKETS}
            self.objects: dict = {}  # (bucket, key) -> StoredObject
        self.allow_unsigned_payload = True

    def reset(self) -> None:
        super().reset()
        self.reset_state()

    def add_bucket(self, name: str, region: str = "us-east-1", owner: str = DEFAULT_ACCOUNT) -> None:
        with self._objects_lock:
            self.buckets[name] = region
            self.bucket_owners[name] = owner

    def object(self, bucket: str, key: str) -> StoredObject:
        with self._objects_lock:
            return self.objects[(bucket, key)]

    def fetch_uri(self, uri: str) -> Optional[bytes]:
        """The body stored at "s3://bucket/key", or None."""
        if not uri.startswith("s3://"):
            return None
        bucket, _, key = uri[len("s3://"):].partition("/")
        with self._objects_lock:
            stored = self.objects.get((bucket, key))
        return None if stored is None else stored.body

    def operations(self) -> list:
        return ["PutObject", "GetObject", "HeadObject"]

    # -- addressing --------------------------------------------------------

    @staticmethod
    def _host_bucket(request: RecordedRequest) -> Optional[str]:
        host = (request.header("Host") or "").rsplit(":", 1)[0].lower()
        for suffix in (".localhost", ".127.0.0.1"):
            if host.endswith(suffix) and len(host) > len(suffix):
                return host[: -len(suffix)]
        return None

    def route(self, request: RecordedRequest):
        ops = {"PUT": "PutObject", "GET": "GetObject", "HEAD": "HeadObject"}
        op = ops.get(request.method)
        raw = request.path
        bucket = self._host_bucket(request)
        if bucket is not None:
            style, raw_key = "virtual-hosted", raw[1:]
        else:
            style = "path"
            bucket_raw, _, raw_key = raw[1:].partition("/")
            bucket = unquote_to_bytes(bucket_raw).decode("utf-8", "replace")
        key = unquote_to_bytes(raw_key).decode("utf-8", "replace")
        request.extra.update(bucket=bucket, key=key, raw_key=raw_key, style=style)
        if op is None or not bucket or not key:
            return None, {}
        return op, {"bucket": bucket, "key": key}

    # -- refusals ----------------------------------------------------------

    def authenticate(self, request: RecordedRequest) -> Optional[Reply]:
        if request.operation is None:
            return super().authenticate(request)
        declared = (request.header("x-amz-content-sha256") or "").strip()
        if declared.startswith("STREAMING-"):
            return s3_error(
                501,
                "NotImplemented",
                f"A header you provided implies functionality that is not implemented: {declared} "
                "(this peer takes whole bodies only)",
            )
        check = sigcheck.verify(
            request.method,
            request.target,
            request.headers,
            request.body,
            service="s3",
            store=self.store,
            region=None,
            allow_unsigned_payload=self.allow_unsigned_payload,
        )
        request.signature = check
        if not check.ok:
            return self.refuse_signature(request, check)
        request.principal = check.credential
        bucket = request.path_params["bucket"]
        with self._objects_lock:
            region = self.buckets.get(bucket)
        if region is None:
            return s3_error(404, "NoSuchBucket", "The specified bucket does not exist", BucketName=bucket)
        if check.region != region:
            return s3_error(
                400,
                "AuthorizationHeaderMalformed",
                f"The authorization header is malformed; the region '{check.region}' is wrong; expecting '{region}'",
                Region=region,
            )
        return None

    def refuse_signature(self, request: RecordedRequest, check) -> Reply:
        reason = check.reason
        if reason == "missing-authorization":
            return s3_error(403, "AccessDenied", "Access Denied")
        if reason in ("unknown-access-key", "revoked-access-key"):
            return s3_error(
                403,
                "InvalidAccessKeyId",
                "The AWS Access Key Id you provided does not exist in our records.",
                AWSAccessKeyId=check.access_key_id or "",
            )
        if reason == "expired-token":
            return s3_error(400, "ExpiredToken", "The provided token has expired.")
        if reason in ("invalid-session-token", "missing-session-token"):
            return s3_error(400, "InvalidToken", "The provided token is malformed or otherwise invalid.")
        if reason == "request-time-skewed":
            return s3_error(
                403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large."
            )
        if reason == "missing-content-sha256":
            return s3_error(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256")
        if reason == "content-sha256-mismatch":
            return s3_error(
                400,
                "XAmzContentSHA256Mismatch",
                "The provided 'x-amz-content-sha256' header does not match what was computed.",
                ClientComputedContentSHA256=request.header("x-amz-content-sha256") or "",
                S3ComputedContentSHA256=hashlib.sha256(request.body).hexdigest(),
            )
        if reason == "signature-mismatch":
            return s3_error(
                403,
                "SignatureDoesNotMatch",
                "The request signature we calculated does not match the signature you provided. "
                "Check your key and signing method.",
                AWSAccessKeyId=check.access_key_id or "",
                StringToSign=check.string_to_sign or "",
                SignatureProvided=check.provided_signature or "",
                CanonicalRequest=check.canonical_request or "",
            )
        return s3_error(400, "AuthorizationHeaderMalformed", f"The authorization header is malformed; {check.detail}")

    def unknown_route(self, request: RecordedRequest) -> Reply:
        return s3_error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.")

    def internal_error(self, request: RecordedRequest, text: str) -> Reply:
        return s3_error(500, "InternalError", "We encountered an internal error: " + text)

    def standard_headers(self, request: RecordedRequest) -> list:
        return [("x-amz-request-id", secrets.token_hex(8).upper())]

    # -- operations --------------------------------------------------------

    def handle(self, request: RecordedRequest) -> Reply:
        bucket, key = request.path_params["bucket"], request.path_params["key"]
        if request.operation == "PutObject":
            md5 = request.header("Content-MD5")
            digest = hashlib.md5(request.body).digest()
            if md5 is not None and md5.strip() != base64.b64encode(digest).decode():
                return s3_error(400, "BadDigest", "The Content-MD5 you specified did not match what we received.")
            etag = '"' + digest.hex() + '"'
            stored = StoredObject(
                bucket,
                key,
                request.body,
                request.header("Content-Type"),
                etag,
                principal=request.access_key_id,
            )
            with self._objects_lock:
                self.objects[(bucket, key)] = stored
            return Reply(200, b"", headers=[("ETag", etag)])
        with self._objects_lock:
            stored = self.objects.get((bucket, key))
        if stored is None:
            if request.operation == "HeadObject":
                return Reply(404, b"")
            return s3_error(404, "NoSuchKey", "The specified key does not exist.", Key=key)
        headers = [("ETag", stored.etag), ("Content-Length", str(len(stored.body)))]
        if stored.content_type:
            headers.append(("Content-Type", stored.content_type))
        return Reply(200, stored.body if request.operation == "GetObject" else b"", headers=headers)
