"""Fake DazodUVe control plane: JSON REST under /2025-09-09, SigV4 "lambda".

Every request must be signed for the service "lambda" with a key the
credential store knows; a bad signature is answered 403 with the error type
in ``x-amzn-ErrorType`` and the canonical request in the message, as AWS
does. A request signed for a region that does not run the service is
answered 403 AccessDeniedException with a null message (that is what such a
region answers). Routed requests are then answered from `ServiceModel`.

The operation names of the routes are the ones scripts are keyed by.
`ControlPlane.malform` makes the model's own answer to an operation arrive
malformed (a member missing or given twice, the array form, or JSON cut
short) while the model still does the work.
"""

from __future__ import annotations

import json
import uuid
from typing import Optional

from . import sigcheck
from .server import RecordedRequest, Reply, Router, SignedFakeServer
from .service_model import MODEL_DATE, REPLY_MEMBERS, Call, ServiceError, ServiceModel

PREFIX = "/" + MODEL_DATE

# (method, path under the prefix, operation, ServiceModel method)
ROUTES = (
    ("POST", "/dazoduve", "RunZarizov", "run_zarizov"),
    ("GET", "/dazoduve", "ListDazoduve", "list_dazoduve"),
    ("GET", "/dazoduve/{zarizovIdentifier}", "GetZarizov", "get_zarizov"),
    ("DELETE", "/dazoduve/{zarizovIdentifier}", "TerminateZarizov", "terminate_zarizov"),
    ("POST", "/dazoduve/{zarizovIdentifier}/suspend", "SuspendZarizov", "suspend_zarizov"),
    ("POST", "/dazoduve/{zarizovIdentifier}/resume", "ResumeZarizov", "resume_zarizov"),
    ("POST", "/dazoduve/{zarizovIdentifier}/auth-token", "CreateZarizovAuthToken", "create_zarizov_auth_token"),
    ("POST", "/zarizov-images", "CreateZarizovImage", "create_zarizov_image"),
    ("GET", "/zarizov-images", "ListZarizovImages", "list_zarizov_images"),
    ("GET", "/zarizov-images/{imageIdentifier}", "GetZarizovImage", "get_zarizov_image"),
    ("DELETE", "/zarizov-images/{imageIdentifier}", "DeleteZarizovImage", "delete_zarizov_image"),
    ("GET", "/zarizov-images/{imageIdentifier}/versions", "ListZarizovImageVersions", "list_zarizov_image_versions"),
    (
        "PATCH",
        "/zarizov-images/{imageIdentifier}/versions/{imageVersion}",
        "UpdateZarizovImageVersion",
        "update_zarizov_image_version",
    ),
    (
        "DELETE",
        "/zarizov-images/{imageIdentifier}/versions/{imageVersion}",
        "DeleteZarizovImageVersion",
        "delete_zarizov_image_version",
    ),
    (
        "GET",
        "/zarizov-images/{imageIdentifier}/versions/{imageVersion}/builds",
        "ListZarizovImageBuilds",
        "list_zarizov_image_builds",
    ),
    (
        "GET",
        "/zarizov-images/{imageIdentifier}/versions/{imageVersion}/builds/{buildId}",
        "GetZarizovImageBuild",
        "get_zarizov_image_build",
    ),
    ("GET", "/managed-zarizov-images", "ListManagedZarizovImages", "list_managed_zarizov_images"),
    (
        "GET",
        "/managed-zarizov-images/{imageArn}/versions",
        "ListManagedZarizovImageVersions",
        "list_managed_zarizov_image_versions",
    ),
)

_REFUSALS = {
    "missing-authorization": ("MissingAuthenticationTokenException", "Missing Authentication Token"),
    "malformed-authorization": ("IncompleteSignatureException", None),
    "missing-date": ("IncompleteSignatureException", None),
    "malformed-date": ("IncompleteSignatureException", None),
    "host-not-signed": ("IncompleteSignatureException", None),
    "unknown-access-key": ("UnrecognizedClientException", "The security token included in the request is invalid."),
    "revoked-access-key": ("UnrecognizedClientException", "The security token included in the request is invalid."),
    "invalid-session-token": ("UnrecognizedClientException", "The security token included in the request is invalid."),
    "missing-session-token": ("UnrecognizedClientException", "The security token included in the request is invalid."),
    "expired-token": ("ExpiredTokenException", "The security token included in the request is expired"),
}


def error_reply(status: int, error_type: str, message: Optional[str], **extra) -> Reply:
    """A failed reply as the control plane writes it."""
    return Reply(status, json={"message": message, **extra}, headers=[("x-amzn-ErrorType", error_type)])


MALFORMATIONS = ("missing", "duplicate", "array", "bad-json")


def _split_path(member: str) -> list:
    return [int(p) if p.isdigit() else p for p in member.split(".")]


def _container(value, path: list):
    for key in path[:-1]:
        value = value[key]
    return value


def _compact(value) -> str:
    return json.dumps(value, separators=(",", ":"))


def malformed_body(operation: str, body: bytes, how: str, member: Optional[str] = None) -> bytes:
    """``body`` (a JSON object) rewritten: without ``member`` ("missing"),
    with ``member`` written twice ("duplicate"), as the array of the reply
    record's members ("array"), or cut short ("bad-json"). ``member`` is a
    dotted path ("items.0.state")."""
    if how == "bad-json":
        return body[: max(len(body) // 2, 1)]
    value = json.loads(body)
    if how == "array":
        return _compact([value.get(name) for name in REPLY_MEMBERS[operation]]).encode()
    if not member:
        raise ValueError(f"{how!r} needs a member")
    path = _split_path(member)
    holder = _container(value, path)
    if how == "missing":
        del holder[path[-1]]
        return _compact(value).encode()
    if how == "duplicate":
        # Mark the member, then write its pair a second time where the mark is.
        marker = "\u0000duplicate\u0000"
        repeated = holder[path[-1]]
        holder[path[-1]] = marker
        pair = f"{_compact(path[-1])}:{_compact(repeated)}"
        return _compact(value).replace(_compact(marker), f"{_compact(repeated)},{pair}", 1).encode()
    raise ValueError(f"how must be one of {MALFORMATIONS}, not {how!r}")


class ControlPlane(SignedFakeServer):
    name = "control-plane"
    signing_service = "lambda"
    default_content_type = "application/json"

    def __init__(self, store, *, model: Optional[ServiceModel] = None, **kwargs) -> None:
        super().__init__(store, **kwargs)
        self.model = model or ServiceModel()
        self.router = Router()
        self._handlers = {}
        for method, pattern, operation, handler in ROUTES:
            self.router.add(method, PREFIX + pattern, operation)
            self._handlers[operation] = handler

    def operations(self) -> list:
        return self.router.operations()

    def malform(self, operation: str, how: str, member: Optional[str] = None, *, times: Optional[int] = 1):
        """Let the model answer ``operation`` (its state changes as usual) and
        send a successful answer malformed: ``how`` is "missing" or
        "duplicate" (of ``member``), "array" or "bad-json"."""
        if how not in MALFORMATIONS:
            raise ValueError(f"how must be one of {MALFORMATIONS}, not {how!r}")
        if how in ("missing", "duplicate") and not member:
            raise ValueError(f"{how!r} needs a member")

        def respond(request: RecordedRequest) -> Reply:
            reply = self.handle(request)
            if reply.status == 200:
                reply.body = malformed_body(request.operation, reply.body, how, member)
            return reply

        return self.reply_with(operation, respond, times=times)

    def reset(self) -> None:
        super().reset()
        self.model.reset()

    def route(self, request: RecordedRequest):
        route, params = self.router.match(request.method, request.path)
        return (route.operation, params) if route else (None, {})

    def standard_headers(self, request: RecordedRequest) -> list:
        return [("x-amzn-RequestId", str(uuid.uuid4()))]

    def refuse_signature(self, request: RecordedRequest, check) -> Reply:
        error_type, message = _REFUSALS.get(check.reason, ("InvalidSignatureException", None))
        if check.reason == "signature-mismatch":
            message = sigcheck.signature_mismatch_text(check)
        return error_reply(403, error_type, message or check.detail)

    def unknown_route(self, request: RecordedRequest) -> Reply:
        return error_reply(404, "UnknownOperationException", None)

    def internal_error(self, request: RecordedRequest, text: str) -> Reply:
        return error_reply(500, "InternalServerException", "The fake control plane failed: " + text)

    def handle(self, request: RecordedRequest) -> Reply:
        region = request.region
        if region not in self.model.regions:
            # What a region without the service answers: a denial with no message.
            return error_reply(403, "AccessDeniedException", None)
        body = None
        if request.body:
            try:
                body = json.loads(request.body)
            except ValueError:
                return error_reply(400, "ValidationException", "The request body is not valid JSON.")
        call = Call(
            operation=request.operation,
            region=region,
            account=request.principal.account,
            params=request.path_params,
            query=request.query_params,
            body=body,
            request=request,
        )
        try:
            result = getattr(self.model, self._handlers[request.operation])(call)
        except ServiceError as err:
            return error_reply(err.status, err.error_type, err.message, **err.extra)
        return Reply(200, json=result)
