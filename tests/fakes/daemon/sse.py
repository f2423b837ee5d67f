"""The server side of a stream: a reply whose body is written as it
happens, in chunks, and the ways one stream connection can be made to
misbehave."""

from __future__ import annotations

import select
import socket
import ssl
import time
import traceback
from dataclasses import dataclass
from typing import Callable, Optional

from ..server import RecordedRequest, Reply, _Handler


@dataclass
class StreamPlan:
    """How one stream connection misbehaves (taken from the daemon's queues)."""

    cut_after: Optional[int] = None
    cut_count: str = "body"  # "body": SSE bytes on the wire; "output": decoded output bytes
    cut_mode: str = "close"
    silent_after: Optional[int] = None  # output bytes sent before going quiet
    silent_seconds: Optional[float] = None  # None: until the client goes away
    garbage: Optional[str] = None
    garbage_size: Optional[int] = None


class StreamReply(Reply):
    """A reply whose body is written as it happens (chunked transfer)."""

    def __init__(self, run: Callable[["StreamWriter"], None], headers: Optional[list] = None) -> None:
        super().__init__(200, b"", headers=headers or [], content_type="text/event-stream")
        self.run = run


class StreamWriter:
    """Writes chunked body bytes; can stop after a byte budget (the cut)."""

    def __init__(self, handler: "StreamHandler", request: RecordedRequest, budget: Optional[int], mode: str) -> None:
        self.handler = handler
        self.request = request
        self.budget = budget
        self.mode = mode
        self.sent = 0
        self.cut = False
        self.broken = False
        self.last_write = time.monotonic()

    @property
    def open(self) -> bool:
        return not (self.cut or self.broken)

    def write(self, data: bytes) -> bool:
        if not self.open:
            return False
        if self.budget is not None and self.sent + len(data) >= self.budget:
            data = data[: self.budget - self.sent]
            self.cut = True
        try:
            if data:
                self.handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.sent += len(data)
            self.handler.wfile.flush()
        except (OSError, ValueError):
            self.broken = True
            return False
        self.last_write = time.monotonic()
        return not self.cut

    def client_gone(self) -> bool:
        """True when the client closed its side (checked without blocking)."""
        sock = self.handler.connection
        try:
            readable, _, _ = select.select([sock], [], [], 0)
        except (OSError, ValueError):
            return True
        if not readable:
            return False
        old = sock.gettimeout()
        try:
            sock.settimeout(0.2)
            data = sock.recv(1)
        except (socket.timeout, ssl.SSLWantReadError):
            return False
        except (OSError, ssl.SSLError, ValueError):
            return True
        finally:
            try:
                sock.settimeout(old)
            except OSError:
                pass
        return data == b""


class StreamHandler(_Handler):
    """Serves a `StreamReply` as it is written; any other reply as every peer does."""

    def send_reply(self, request: RecordedRequest, reply: Reply, generation: int) -> None:
        if not isinstance(reply, StreamReply) or reply.drop in ("close", "reset"):
            super().send_reply(request, reply, generation)
            return
        fake = self.server.fake
        if not self.wait_out(request, reply.delay, generation):
            return
        plan: StreamPlan = request.extra.get("plan") or StreamPlan()
        budget = plan.cut_after if plan.cut_count == "body" else None
        if reply.drop == "truncate" and budget is None:
            budget = 1
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        for name, value in reply.headers:
            self.send_header(name, value)
        self.end_headers()
        request.status = 200
        writer = StreamWriter(self, request, budget, plan.cut_mode)
        try:
            reply.run(writer)
        except Exception:
            text = traceback.format_exc()
            request.error = text
            fake._note_error(text)
            writer.cut = True
        # Recorded before the last chunk, so a client that has read the whole
        # body also sees the recording.
        request.extra.setdefault("stream", {})["body_bytes"] = writer.sent
        request.outcome = "dropped:cut" if writer.cut else "dropped:client-gone" if writer.broken else "replied"
        if writer.open:
            try:
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            except OSError:
                writer.broken = True
                request.outcome = "dropped:client-gone"
        if not writer.open:
            self.close_connection = True
            if writer.cut and writer.mode == "reset":
                try:
                    self.reset_on_close()
                except OSError:
                    pass
