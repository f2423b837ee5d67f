"""Threaded HTTP(S) server base shared by every local AWS peer.

A peer is a real server on 127.0.0.1. Each request it receives is

1. read whole (Content-Length or chunked body),
2. routed to an operation name ("GetZarizov", "PutObject", ...),
3. authenticated by the peer (a refusal is answered at once),
4. recorded (`FakeServer.requests`),
5. answered by the first matching scripted reply, if any, else by the
   peer's own behaviour (`FakeServer.handle`).

Scripts are keyed by operation name ("*" matches every operation) and are
consulted in the order they were added. A scripted reply can set status,
headers and body, wait before answering, or drop the connection instead of
answering: "close" (no reply, orderly close), "reset" (no reply, TCP RST)
or "truncate" (status and headers announcing the full body, half of it,
then close). A reply with status None only delays (or truncates): the peer
then answers as it normally would. A reply that sets Transfer-Encoding gets
no Content-Length: its body is sent as given (already framed by the script).
"""

from __future__ import annotations

import json as _json
import socket
import ssl
import struct
import sys
import threading
import time
import traceback
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Optional, Union
from urllib.parse import parse_qsl, unquote, urlsplit

from .credentials import CredentialStore

_MISSING = object()
DROP_MODES = ("close", "reset", "truncate")


# ---------------------------------------------------------------------------
# Replies and scripts
# ---------------------------------------------------------------------------


class Reply:
    """One answer, or one way of not answering.

    ``body`` may be bytes, text, or any JSON value (dict, list, ...), which
    is written compactly. ``json=`` writes any JSON value, None included
    (``json=None`` sends the body ``null``).
    """

    def __init__(
        self,
        status: Optional[int] = 200,
        body: Any = None,
        *,
        json: Any = _MISSING,
        headers: Union[dict, list, None] = None,
        delay: float = 0.0,
        drop: Optional[str] = None,
        content_type: Optional[str] = None,
    ) -> None:
        if drop is not None and drop not in DROP_MODES:
            raise ValueError(f"drop must be one of {DROP_MODES}, not {drop!r}")
        self.status = status
        self.headers: list = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        if json is not _MISSING:
            body = _json.dumps(json, separators=(",", ":")).encode()
            content_type = content_type or "application/json"
        elif isinstance(body, (dict, list)):
            body = _json.dumps(body, separators=(",", ":")).encode()
            content_type = content_type or "application/json"
        elif isinstance(body, str):
            body = body.encode()
        self.body: bytes = body or b""
        self.content_type = content_type
        self.delay = float(delay)
        self.drop = drop

    @property
    def passes_through(self) -> bool:
        """True when the peer's own answer is sent (after the delay, and
        truncated when ``drop`` is "truncate")."""
        return self.status is None and self.drop in (None, "truncate")

    def header(self, name: str) -> Optional[str]:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def __repr__(self) -> str:
        if self.drop:
            return f"Reply(drop={self.drop!r}, delay={self.delay})"
        return f"Reply({self.status}, {len(self.body)} bytes, delay={self.delay})"


Responder = Callable[["RecordedRequest"], Optional[Reply]]


@dataclass
class ScriptEntry:
    operation: str
    reply: Union[Reply, Responder]
    remaining: Optional[int] = 1  # None: every time
    when: Optional[Callable[["RecordedRequest"], bool]] = None
    used: int = 0

    def matches(self, request: "RecordedRequest") -> bool:
        if self.remaining is not None and self.remaining <= 0:
            return False
        if self.operation != "*" and self.operation != request.operation:
            return False
        return self.when is None or bool(self.when(request))


# ---------------------------------------------------------------------------
# Recorded requests
# ---------------------------------------------------------------------------


@dataclass
class RecordedRequest:
    peer: str
    seq: int
    method: str
    target: str  # the request target exactly as received
    headers: Any  # http.client.HTTPMessage: case-insensitive .get(), .get_all()
    body: bytes
    client: tuple
    received_at: float
    operation: Optional[str] = None
    path_params: dict = field(default_factory=dict)
    signature: Any = None  # sigcheck.SignatureCheck for signed peers
    principal: Any = None  # the credentials.Credential the request was made with
    status: Optional[int] = None  # status of the reply sent, None when dropped
    outcome: str = "pending"  # "replied", "refused", "dropped:<mode>", "error"
    scripted: bool = False
    error: Optional[str] = None
    extra: dict = field(default_factory=dict)  # per-peer details (S3 bucket, STS action, ...)

    @property
    def path(self) -> str:
        return urlsplit(self.target).path

    @property
    def query(self) -> str:
        return urlsplit(self.target).query

    @property
    def query_params(self) -> dict:
        """The query decoded; a repeated key keeps its last value."""
        return dict(parse_qsl(self.query, keep_blank_values=True))

    def header(self, name: str, default: Optional[str] = None) -> Optional[str]:
        return self.headers.get(name, default)

    def json(self) -> Any:
        return _json.loads(self.body) if self.body else None

    def form(self) -> dict:
        return dict(parse_qsl(self.body.decode("utf-8", "replace"), keep_blank_values=True))

    @property
    def access_key_id(self) -> Optional[str]:
        return getattr(self.signature, "access_key_id", None)

    @property
    def region(self) -> Optional[str]:
        """The region of the SigV4 credential scope, when the request was signed."""
        return getattr(self.signature, "region", None)

    def __repr__(self) -> str:
        return f"<{self.peer} #{self.seq} {self.method} {self.target} op={self.operation} status={self.status}>"


# ---------------------------------------------------------------------------
# Routing
# ---------------------------------------------------------------------------


@dataclass
class Route:
    method: str
    pattern: str
    operation: str
    segments: tuple

    def match(self, method: str, raw_segments: list) -> Optional[dict]:
        if method != self.method or len(raw_segments) != len(self.segments):
            return None
        params = {}
        for want, got in zip(self.segments, raw_segments):
            if want.startswith("{") and want.endswith("}"):
                if not got:
                    return None
                params[want[1:-1]] = unquote(got)
            elif want != got:
                return None
        return params


class Router:
    """Routes keyed by method and path pattern; ``{name}`` matches one
    non-empty path segment, percent-decoded (so an encoded "/" stays inside
    its segment)."""

    def __init__(self) -> None:
        self.routes: list = []

    def add(self, method: str, pattern: str, operation: str) -> None:
        segments = tuple(pattern.strip("/").split("/")) if pattern.strip("/") else ()
        self.routes.append(Route(method.upper(), pattern, operation, segments))

    def match(self, method: str, path: str):
        raw = path.strip("/").split("/") if path.strip("/") else []
        for route in self.routes:
            params = route.match(method.upper(), raw)
            if params is not None:
                return route, params
        return None, {}

    def operations(self) -> list:
        return [r.operation for r in self.routes]


# ---------------------------------------------------------------------------
# The server
# ---------------------------------------------------------------------------


class _HTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True
    request_queue_size = 256  # many clients connecting at once are queued, not dropped

    def server_bind(self) -> None:
        # HTTPServer.server_bind looks the host name up; nothing here needs it.
        self.socket.bind(self.server_address)
        self.server_address = self.socket.getsockname()
        self.server_name = self.server_address[0]
        self.server_port = self.server_address[1]

    def handle_error(self, request, client_address) -> None:
        text = f"connection from {client_address}: {traceback.format_exc()}"
        if isinstance(sys.exc_info()[1], OSError):
            # TLS handshakes the client gave up, connections it closed early.
            self.fake._note_connection_error(text)
        else:
            self.fake._note_error(text)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 300  # an idle keep-alive connection is closed after this

    def setup(self) -> None:
        fake = self.server.fake
        self.server_version = fake.server_header
        self.sys_version = ""
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if fake.tls_context is not None:
            self.request.settimeout(15)
            self.request = fake.tls_context.wrap_socket(self.request, server_side=True)
        super().setup()
        fake._track(self.connection, True)

    def finish(self) -> None:
        try:
            super().finish()
        finally:
            self.server.fake._track(self.connection, False)
            try:
                self.connection.close()
            except OSError:
                pass

    def log_message(self, format, *args) -> None:  # noqa: A002 - stdlib signature
        pass

    def _read_body(self) -> bytes:
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size_line = self.rfile.readline(65537)
                size = int(size_line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass  # trailers
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline(3)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _receive_body(self, fake) -> tuple[bytes, dict]:
        """The request's body, and what to add to the recording's `extra`.
        Handlers that keep large bodies elsewhere override this."""
        return self._read_body(), {}

    def _dispatch(self) -> None:
        fake = self.server.fake
        body, extra = self._receive_body(fake)
        request = RecordedRequest(
            peer=fake.name,
            seq=0,
            method=self.command,
            target=self.path,
            headers=self.headers,
            body=body,
            client=self.client_address,
            received_at=time.time(),
        )
        request.extra.update(extra)
        fake._serve(request, self)

    do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _dispatch

    def wait_out(self, request: RecordedRequest, delay: float, generation: int) -> bool:
        """Wait ``delay`` before replying; False (and the connection dropped)
        when the peer was reset or stopped meanwhile."""
        if delay > 0 and not self.server.fake._sleep(delay, generation):
            request.outcome = "dropped:reset-peer"
            self.close_connection = True
            return False
        return True

    def reset_on_close(self) -> None:
        """Make closing the connection send a TCP RST."""
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def send_reply(self, request: RecordedRequest, reply: Reply, generation: int) -> None:
        fake = self.server.fake
        if not self.wait_out(request, reply.delay, generation):
            return
        if reply.drop in ("close", "reset"):
            request.outcome = f"dropped:{reply.drop}"
            self.close_connection = True
            if reply.drop == "reset":
                self.reset_on_close()
            return
        status = int(reply.status or 200)
        self.send_response(status)
        names = {k.lower() for k, _ in reply.headers}
        for name, value in fake.standard_headers(request):
            if name.lower() not in names:
                self.send_header(name, value)
        for name, value in reply.headers:
            self.send_header(name, value)
        content_type = reply.content_type or (fake.default_content_type if reply.body else None)
        if content_type and "content-type" not in names:
            self.send_header("Content-Type", content_type)
        if "content-length" not in names and "transfer-encoding" not in names:
            self.send_header("Content-Length", str(len(reply.body)))
        if reply.drop == "truncate":
            self.send_header("Connection", "close")
        self.end_headers()
        request.status = status
        if self.command == "HEAD":
            request.outcome = "replied"
            return
        if reply.drop == "truncate":
            self.wfile.write(reply.body[: len(reply.body) // 2])
            self.wfile.flush()
            self.close_connection = True
            request.outcome = "dropped:truncate"
            return
        # Recorded before the last bytes leave: a client that has read the
        # whole reply must find it recorded as replied.
        if request.outcome == "pending":
            request.outcome = "replied"
        self.wfile.write(reply.body)
        self.wfile.flush()


class FakeServer:
    """Base of every peer: lifecycle, scripts, recordings.

    Subclasses set ``name`` and implement `route`, `authenticate` and
    `handle`.
    """

    name = "peer"
    server_header = "quorvel-test-peer"
    default_content_type = "application/json"
    handler_class = _Handler  # what serves each connection

    def __init__(
        self,
        store: CredentialStore,
        *,
        tls_context: Optional[ssl.SSLContext] = None,
        host: str = "127.0.0.1",
        port: int = 0,
    ) -> None:
        if host != "127.0.0.1":
            raise ValueError("the test peers listen on 127.0.0.1 only")
        self.store = store
        self.tls_context = tls_context
        self._address = (host, port)
        self._httpd: Optional[_HTTPServer] = None
        self._thread: Optional[threading.Thread] = None
        self._lock = threading.Lock()
        self._recorded = threading.Condition(self._lock)
        self._requests: list = []
        self._scripts: list = []
        self._seq = 0
        self._generation = 0
        self._wake = threading.Event()
        self._connections: set = set()
        self.errors: list = []  # failures of the peer itself
        self.connection_errors: list = []  # TLS and socket failures caused by clients

    # -- lifecycle ---------------------------------------------------------

    def start(self) -> "FakeServer":
        httpd = _HTTPServer(self._address, self.handler_class)
        httpd.fake = self
        self._httpd = httpd
        self._thread = threading.Thread(
            target=httpd.serve_forever, kwargs={"poll_interval": 0.1}, name=f"fake-{self.name}", daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        self._bump_generation()
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._httpd = None
        with self._lock:
            conns = list(self._connections)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def __enter__(self) -> "FakeServer":
        return self.start() if self._httpd is None else self

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        assert self._httpd is not None, f"{self.name} is not running"
        return self._httpd.server_address[1]

    @property
    def scheme(self) -> str:
        return "https" if self.tls_context is not None else "http"

    @property
    def url(self) -> str:
        """Base URL without a trailing slash, e.g. https://127.0.0.1:43121."""
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def reset(self) -> None:
        """Forget scripts, recordings and errors; wake (and drop) delayed replies."""
        self._bump_generation()
        with self._lock:
            self._requests.clear()
            self._scripts.clear()
            self.errors.clear()
            self.connection_errors.clear()
            self._seq = 0

    # -- scripting ---------------------------------------------------------

    def script(
        self,
        operation: str,
        reply: Union[Reply, Responder],
        *,
        times: Optional[int] = 1,
        when: Optional[Callable[[RecordedRequest], bool]] = None,
    ) -> ScriptEntry:
        """Queue ``reply`` for ``operation``; ``times=None`` keeps it for good."""
        if operation != "*" and operation not in self.operations():
            raise ValueError(f"{self.name} has no operation {operation!r}; known: {self.operations()}")
        entry = ScriptEntry(operation, reply, times, when)
        with self._lock:
            self._scripts.append(entry)
        return entry

    def reply(
        self,
        operation: str,
        status: int = 200,
        body: Any = None,
        *,
        json: Any = _MISSING,
        headers: Union[dict, list, None] = None,
        delay: float = 0.0,
        content_type: Optional[str] = None,
        times: Optional[int] = 1,
        when: Optional[Callable[[RecordedRequest], bool]] = None,
    ) -> ScriptEntry:
        """Answer ``operation`` with this status, headers and body."""
        return self.script(
            operation,
            Reply(status, body, json=json, headers=headers, delay=delay, content_type=content_type),
            times=times,
            when=when,
        )

    def reply_with(
        self,
        operation: str,
        responder: Responder,
        *,
        times: Optional[int] = None,
        when: Optional[Callable[[RecordedRequest], bool]] = None,
    ) -> ScriptEntry:
        """Let ``responder(request)`` answer; it may return None to fall through."""
        return self.script(operation, responder, times=times, when=when)

    def delay(
        self,
        operation: str,
        seconds: float,
        *,
        times: Optional[int] = 1,
        when: Optional[Callable[[RecordedRequest], bool]] = None,
    ) -> ScriptEntry:
        """Wait ``seconds``, then answer as the peer normally would."""
        return self.script(operation, Reply(None, delay=seconds), times=times, when=when)

    def drop(
        self,
        operation: str,
        mode: str = "close",
        *,
        delay: float = 0.0,
        times: Optional[int] = 1,
        when: Optional[Callable[[RecordedRequest], bool]] = None,
    ) -> ScriptEntry:
        """Drop the connection instead of answering: "close" and "reset" send
        nothing; "truncate" sends the peer's own answer cut in half."""
        return self.script(operation, Reply(None, drop=mode, delay=delay), times=times, when=when)

    def clear_scripts(self) -> None:
        with self._lock:
            self._scripts.clear()

    def pending_scripts(self) -> list:
        """Scripts not yet used up (a test can assert it consumed them all)."""
        with self._lock:
            return [s for s in self._scripts if s.remaining is None or s.remaining > 0]

    # -- recordings --------------------------------------------------------

    @property
    def requests(self) -> list:
        with self._lock:
            return list(self._requests)

    def requests_for(self, operation: str) -> list:
        return [r for r in self.requests if r.operation == operation]

    def operations_seen(self) -> list:
        return [r.operation for r in self.requests]

    def last(self, operation: Optional[str] = None) -> RecordedRequest:
        found = self.requests if operation is None else self.requests_for(operation)
        if not found:
            raise AssertionError(f"{self.name} received no {operation or 'request'}; seen: {self.operations_seen()}")
        return found[-1]

    def wait_for(self, operation: Optional[str] = None, count: int = 1, timeout: float = 10.0) -> list:
        """Block until ``count`` requests of ``operation`` (any when None) arrived."""
        deadline = time.monotonic() + timeout
        with self._recorded:
            while True:
                found = [r for r in self._requests if operation is None or r.operation == operation]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"{self.name}: waited {timeout}s for {count} x {operation or 'request'}, "
                        f"got {len(found)}; seen: {[r.operation for r in self._requests]}"
                    )
                self._recorded.wait(left)

    def clear_requests(self) -> None:
        with self._lock:
            self._requests.clear()

    # -- for subclasses ----------------------------------------------------

    def operations(self) -> list:
        """Every operation name this peer routes (scripts must name one)."""
        return []

    def route(self, request: RecordedRequest) -> tuple:
        """(operation, path params) or (None, {}) for an unknown route."""
        return None, {}

    def authenticate(self, request: RecordedRequest) -> Optional[Reply]:
        """None to accept, or the refusal to send."""
        return None

    def handle(self, request: RecordedRequest) -> Reply:
        """The peer's own answer to a routed, authenticated request."""
        return Reply(501, b"")

    def unknown_route(self, request: RecordedRequest) -> Reply:
        return Reply(404, {"message": f"no route for {request.method} {request.path}"})

    def internal_error(self, request: RecordedRequest, text: str) -> Reply:
        return Reply(500, {"message": text})

    def standard_headers(self, request: RecordedRequest) -> list:
        """Headers every reply carries unless the reply sets them."""
        return []

    # -- internals ---------------------------------------------------------

    def _track(self, conn, add: bool) -> None:
        with self._lock:
            if add:
                self._connections.add(conn)
            else:
                self._connections.discard(conn)

    def _note_error(self, text: str) -> None:
        with self._lock:
            self.errors.append(text)

    def _note_connection_error(self, text: str) -> None:
        with self._lock:
            self.connection_errors.append(text)

    def _bump_generation(self) -> None:
        with self._lock:
            self._generation += 1
            old, self._wake = self._wake, threading.Event()
        old.set()

    def _sleep(self, seconds: float, generation: int) -> bool:
        """Sleep unless reset or stopped meanwhile; False when interrupted."""
        with self._lock:
            wake = self._wake
        if generation != self._generation:
            return False
        wake.wait(seconds)
        return generation == self._generation

    def _take_script(self, request: RecordedRequest) -> Optional[ScriptEntry]:
        with self._lock:
            for entry in self._scripts:
                if entry.matches(request):
                    entry.used += 1
                    if entry.remaining is not None:
                        entry.remaining -= 1
                    return entry
        return None

    def _serve(self, request: RecordedRequest, handler: _Handler) -> None:
        with self._lock:
            generation = self._generation
        try:
            request.operation, request.path_params = self.route(request)
            refusal = self.authenticate(request)
        except Exception:
            refusal = None
            text = traceback.format_exc()
            request.error = text
            self._note_error(text)
            request.outcome = "error"
            self._record(request)
            handler.send_reply(request, self.internal_error(request, text), generation)
            return
        self._record(request)
        if refusal is not None:
            request.outcome = "refused"
            handler.send_reply(request, refusal, generation)
            return
        try:
            reply = None
            entry = self._take_script(request)
            if entry is not None:
                scripted = entry.reply(request) if callable(entry.reply) else entry.reply
                if scripted is not None:
                    request.scripted = True
                    reply = scripted
            truncate = False
            if reply is not None and reply.passes_through:
                if not handler.wait_out(request, reply.delay, generation):
                    return
                truncate = reply.drop == "truncate"
                reply = None
            if reply is None:
                reply = self.unknown_route(request) if request.operation is None else self.handle(request)
                if truncate:
                    reply.drop = "truncate"
        except Exception:
            text = traceback.format_exc()
            request.error = text
            request.outcome = "error"
            self._note_error(text)
            reply = self.internal_error(request, text)
        handler.send_reply(request, reply, generation)

    def _record(self, request: RecordedRequest) -> None:
        with self._recorded:
            self._seq += 1
            request.seq = self._seq
            self._requests.append(request)
            self._recorded.notify_all()


class SignedFakeServer(FakeServer):
    """A peer whose requests must carry a valid SigV4 signature.

    ``region`` None accepts a credential scope for any region (the region
    signed for is on `RecordedRequest.region`).
    """

    signing_service = ""

    def __init__(self, store: CredentialStore, *, region: Optional[str] = None, **kwargs: Any) -> None:
        super().__init__(store, **kwargs)
        self.region = region

    def unsigned_operations(self) -> set:
        return set()

    def authenticate(self, request: RecordedRequest) -> Optional[Reply]:
        if request.operation is not None and request.operation in self.unsigned_operations():
            return None
        from . import sigcheck

        check = sigcheck.verify(
            request.method,
            request.target,
            request.headers,
            request.body,
            service=self.signing_service,
            store=self.store,
            region=self.region,
        )
        request.signature = check
        if check.ok:
            request.principal = check.credential
            return None
        return self.refuse_signature(request, check)

    def refuse_signature(self, request: RecordedRequest, check: Any) -> Reply:
        return Reply(403, {"message": check.detail})
