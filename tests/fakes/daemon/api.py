"""The daemon's HTTP API: its routes, its error replies, and the base of the
classes that serve one area of it."""

from __future__ import annotations

import json as _json

from ..server import RecordedRequest, Reply

# (method, path pattern, operation); an operation is served by the method
# ``_op_<operation>`` of the area that owns it.
ROUTES = (
    ("GET", "/v1/health", "Health"),
    ("POST", "/v1/exec/start", "ExecStart"),
    ("GET", "/v1/exec/{execId}", "ExecGet"),
    ("POST", "/v1/exec/{execId}/ack", "ExecAck"),
    ("POST", "/v1/exec/{execId}/kill", "ExecKill"),
    ("POST", "/v1/exec/{execId}/stdin", "ExecStdin"),
    ("GET", "/v1/exec/{execId}/stream", "ExecStream"),
    ("GET", "/v1/procs", "Procs"),
    ("GET", "/v1/fs/file", "ReadFile"),
    ("PUT", "/v1/fs/file", "WriteFile"),
    ("GET", "/v1/fs/tar", "ReadTar"),
    ("PUT", "/v1/fs/tar", "WriteTar"),
    ("GET", "/v1/schema", "Schema"),
    ("GET", "/v1/tcp", "Tcp"),
)
UNAUTHENTICATED = {"Health"}


def refusal(status: int, code: str, message: str) -> Reply:
    """An error reply as the daemon writes it."""
    return Reply(status, json={"error": code, "message": message})


class Refused(Exception):
    def __init__(self, status: int, code: str, message: str) -> None:
        super().__init__(message)
        self.reply = refusal(status, code, message)


def json_body(request: RecordedRequest) -> dict:
    """The request body as a JSON object, or the 400 refusal."""
    try:
        body = _json.loads(request.body or b"null")
    except ValueError:
        raise Refused(400, "bad_json", "the body is not JSON")
    if not isinstance(body, dict):
        raise Refused(400, "bad_json", "the body must be a JSON object")
    return body


class Area:
    """One area of the daemon (health, execs, streams, files, ...), mixed into
    `FakeDaemon`. An area keeps the settings a test may change in its own
    ``_configure``, which sets them and then calls ``super()._configure()``;
    `FakeDaemon.reset` runs the chain again."""

    def _configure(self) -> None:
        pass
