"""Large bodies: request bodies over ``spool_threshold`` are spooled to a
file (their length and SHA-256 recorded) instead of held in memory, and file
replies are served from disk in pieces, so a test can move hundreds of MiB
through the fake. A file reply can be cut (the connection closed) or stalled
(the sending paused) after a number of body bytes.

    daemon.cut_reply_after(1 << 20)            # next file reply: closed after 1 MiB
    daemon.stall_reply_after(0, seconds=5)     # next file reply: silent 5 s first
    spooled = daemon.requests_for("WriteFile")[0].extra["spooled"]
    spooled.length, spooled.sha256
"""

from __future__ import annotations

import hashlib
import os
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from ..server import RecordedRequest, Reply
from .api import Area
from .sse import StreamHandler

SPOOL_PIECE = 1 << 20


@dataclass
class SpooledBody:
    """A request body kept on disk."""

    path: str
    length: int
    sha256: str

    def open(self):
        return open(self.path, "rb")

    def read_bytes(self) -> bytes:
        with self.open() as fh:
            return fh.read()


class FileReply(Reply):
    """A 200 reply whose body is ``length`` bytes of the file at ``path``,
    read from disk as it is sent."""

    def __init__(self, path: Path, *, content_type: str = "application/octet-stream") -> None:
        super().__init__(200, b"", content_type=content_type)
        self.path = Path(path)
        self.length = os.stat(path).st_size


@dataclass
class ReplyPlan:
    """How the next file reply misbehaves: after ``after`` body bytes it is
    cut (``stall`` None), or paused for ``stall`` seconds and then goes on,
    pausing again after each further ``after`` bytes, ``times`` pauses in all."""

    after: int
    stall: Optional[float] = None
    times: int = 1


class TransferRoutes(Area):
    """Spooling and piecewise file replies; scripted with `cut_reply_after`
    and `stall_reply_after` (each for the next file reply only)."""

    def _configure(self) -> None:
        self.spool_threshold = 1 << 20
        self._reply_plans: list = []
        super()._configure()

    def cut_reply_after(self, nbytes: int) -> None:
        with self._state:
            self._reply_plans.append(ReplyPlan(int(nbytes)))

    def stall_reply_after(self, nbytes: int, *, seconds: float, times: int = 1) -> None:
        with self._state:
            self._reply_plans.append(ReplyPlan(int(nbytes), float(seconds), int(times)))

    def take_reply_plan(self) -> Optional[ReplyPlan]:
        with self._state:
            return self._reply_plans.pop(0) if self._reply_plans else None

    @property
    def spool_dir(self) -> Path:
        path = Path(self.root).parent / (Path(self.root).name + ".spool")
        path.mkdir(exist_ok=True)
        return path

    def request_body_file(self, request: RecordedRequest):
        """A binary file object over the request body, spooled or not."""
        spooled = request.extra.get("spooled")
        if spooled is not None:
            return spooled.open()
        import io

        return io.BytesIO(request.body)

    def request_body_length(self, request: RecordedRequest) -> int:
        spooled = request.extra.get("spooled")
        return spooled.length if spooled is not None else len(request.body)


class TransferHandler(StreamHandler):
    """Reads large request bodies into a spool file and writes `FileReply`
    bodies from disk."""

    def _receive_body(self, fake) -> tuple[bytes, dict]:
        length = int(self.headers.get("Content-Length") or 0)
        chunked = "chunked" in (self.headers.get("Transfer-Encoding") or "").lower()
        if not chunked and length > fake.spool_threshold:
            return b"", {"spooled": self._spool(fake, length)}
        return self._read_body(), {}

    def _spool(self, fake, length: int) -> SpooledBody:
        fd, path = tempfile.mkstemp(dir=fake.spool_dir, prefix="body-")
        digest = hashlib.sha256()
        left = length
        with os.fdopen(fd, "wb") as fh:
            while left > 0:
                piece = self.rfile.read(min(SPOOL_PIECE, left))
                if not piece:
                    break
                digest.update(piece)
                fh.write(piece)
                left -= len(piece)
        return SpooledBody(path, length - left, digest.hexdigest())

    def send_reply(self, request: RecordedRequest, reply: Reply, generation: int) -> None:
        if not isinstance(reply, FileReply) or reply.drop in ("close", "reset"):
            super().send_reply(request, reply, generation)
            return
        fake = self.server.fake
        if not self.wait_out(request, reply.delay, generation):
            return
        plan = fake.take_reply_plan()
        self.send_response(200)
        for name, value in fake.standard_headers(request):
            self.send_header(name, value)
        for name, value in reply.headers:
            self.send_header(name, value)
        self.send_header("Content-Type", reply.content_type or "application/octet-stream")
        self.send_header("Content-Length", str(reply.length))
        self.end_headers()
        request.status = 200
        sent = 0
        mark = plan.after if plan is not None else None  # where the plan acts next
        pauses = 0
        try:
            with open(reply.path, "rb") as fh:
                while sent < reply.length:
                    want = SPOOL_PIECE
                    if mark is not None and sent < mark:
                        want = min(want, mark - sent)
                    elif mark is not None:
                        if plan.stall is None:
                            request.outcome = "dropped:cut"
                            self.close_connection = True
                            return
                        self.wfile.flush()
                        fake._sleep(plan.stall, generation)
                        pauses += 1
                        mark = mark + max(plan.after, 1) if pauses < plan.times else None
                        continue
                    piece = fh.read(min(want, reply.length - sent))
                    if not piece:
                        break
                    if sent + len(piece) == reply.length and request.outcome == "pending":
                        # Recorded before the last piece: a client that has
                        # read the whole reply also sees the recording.
                        request.extra["body_bytes"] = reply.length
                        request.outcome = "replied"
                    self.wfile.write(piece)
                    sent += len(piece)
                    request.extra["body_bytes"] = sent
                self.wfile.flush()
        except OSError:
            request.outcome = "dropped:client-gone"
            self.close_connection = True
            return
        finally:
            request.extra["body_bytes"] = sent
        if sent < reply.length:
            request.outcome = "dropped:short-file"
            self.close_connection = True
