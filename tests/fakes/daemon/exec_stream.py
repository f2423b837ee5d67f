"""The output stream of an exec (GET /v1/exec/{id}/stream): Server-Sent
Events from ?offset=, with "output", "gap" and "exit" events and a
": keepalive" comment after ``keepalive_seconds`` of quiet, and the
scripting hooks that make the next stream connections misbehave."""

from __future__ import annotations

import base64
import json as _json
import time
from dataclasses import dataclass
from typing import Optional

from ..server import RecordedRequest, Reply
from .api import Area, Refused
from .process import Exec
from .sse import StreamPlan, StreamReply, StreamWriter

GARBAGE_KINDS = ("junk", "bad-base64", "late-bad-base64", "undelimited")
UNDELIMITED_DEFAULT = 4 * 1024 * 1024 + 1


@dataclass
class _Behaviour:
    plan: dict
    remaining: Optional[int]


class ExecStreamRoutes(Area):
    """Serves ExecStream; scripted with `cut_stream_after`, `silent_stream`
    and `garbage_frames`."""

    def _configure(self) -> None:
        self.keepalive_seconds = 15.0
        self._streams: dict = {"cut": [], "silent": [], "garbage": []}
        super()._configure()

    # -- scripting ---------------------------------------------------------

    def _stream_behaviour(self, kind: str, plan: dict, times: Optional[int]) -> None:
        with self._state:
            self._streams[kind].append(_Behaviour(plan, times))

    def cut_stream_after(
        self, nbytes: int, *, count: str = "body", mode: str = "close", times: Optional[int] = 1
    ) -> None:
        """Cut the next ``times`` stream connections (None: all) after ``nbytes``:
        SSE body bytes (``count="body"``, possibly inside a frame) or decoded
        output bytes (``count="output"``: the frames carrying exactly that much
        output, then the cut). ``mode`` "close" ends the connection without the
        closing chunk; "reset" sends a TCP RST."""
        if count not in ("body", "output") or mode not in ("close", "reset"):
            raise ValueError("count is 'body' or 'output'; mode is 'close' or 'reset'")
        self._stream_behaviour("cut", {"cut_after": int(nbytes), "cut_count": count, "cut_mode": mode}, times)

    def silent_stream(
        self, *, after_output: int = 0, seconds: Optional[float] = None, times: Optional[int] = 1
    ) -> None:
        """After ``after_output`` output bytes, send nothing at all (not even
        keepalive comments) for ``seconds``, then go on; None: until the client
        goes away."""
        self._stream_behaviour("silent", {"silent_after": int(after_output), "silent_seconds": seconds}, times)

    def garbage_frames(self, kind: str = "junk", *, size: Optional[int] = None, times: Optional[int] = 1) -> None:
        """Misbehave on the next stream connections: "junk" puts frames a client
        must skip (unknown events, bad JSON, missing members, comments, CRLF and
        CR terminators, id and retry fields) before every real frame (every
        kind of them before the first);
        "bad-base64" starts with an output event whose bytes are not base64;
        "late-bad-base64" ends the output, before the exit event, with an
        output event whose base64 has stray bits below its last byte;
        "undelimited" sends ``size`` bytes (default 4 MiB + 1) with no frame
        terminator and ends the connection."""
        if kind not in GARBAGE_KINDS:
            raise ValueError(f"garbage kind is one of {GARBAGE_KINDS}")
        self._stream_behaviour("garbage", {"garbage": kind, "garbage_size": size}, times)

    def _take_plan(self) -> StreamPlan:
        plan = StreamPlan()
        with self._state:
            for queue in self._streams.values():
                for entry in queue:
                    if entry.remaining is None or entry.remaining > 0:
                        for key, value in entry.plan.items():
                            setattr(plan, key, value)
                        if entry.remaining is not None:
                            entry.remaining -= 1
                        break
        return plan

    # -- serving ----------------------------------------------------------

    def _op_ExecStream(self, request: RecordedRequest) -> Reply:
        ex = self.exec(request.path_params["execId"])
        raw = request.query_params.get("offset", "0")
        if not raw.isdigit():
            raise Refused(400, "bad_offset", "offset must be a decimal number")
        with ex.cond:
            if ex.phase == "acked":
                raise Refused(404, "unknown_exec", f"exec {ex.exec_id} was acknowledged; its output is gone")
        plan = self._take_plan()
        request.extra["plan"] = plan
        request.extra["stream"] = {"offset": int(raw), "events": [], "ended": None}
        with self._lock:
            generation = self._generation
        return StreamReply(lambda writer: self._run_stream(ex, int(raw), writer, plan, request, generation))

    @staticmethod
    def _frame(event: str, data: dict) -> bytes:
        return f"event: {event}\ndata: {_json.dumps(data, separators=(',', ':'))}\n\n".encode()

    def _run_stream(
        self, ex: Exec, cursor: int, writer: StreamWriter, plan: StreamPlan, request: RecordedRequest, generation: int
    ) -> None:
        info = request.extra["stream"]
        events = info["events"]
        sent_output = 0
        junk = _junk_frames() if plan.garbage == "junk" else None

        def send(event: str, data: dict) -> bool:
            if junk is not None and not writer.write(next(junk)):
                return False
            events.append((event, data.get("offset", data.get("from"))))
            return writer.write(self._frame(event, data))

        def quiet(seconds: Optional[float]) -> bool:
            """Send nothing for ``seconds`` (None: until the client leaves); True to go on."""
            end = None if seconds is None else time.monotonic() + seconds
            while end is None or time.monotonic() < end:
                if generation != self._generation or writer.client_gone():
                    return False
                time.sleep(0.05)
            writer.last_write = time.monotonic()
            return True

        def end(reason: str) -> None:
            info["ended"] = reason

        if plan.garbage == "undelimited":
            size = plan.garbage_size or UNDELIMITED_DEFAULT
            block = b"x" * 65536
            while size > 0 and writer.write(block[: min(size, len(block))]):
                size -= min(size, len(block))
            writer.cut = True
            return end("garbage")
        if plan.garbage == "bad-base64":
            events.append(("output", cursor))
            writer.write(self._frame("output", {"offset": cursor, "stream": "stdout", "output": "%%not base64%%"}))
        if plan.cut_count == "output" and plan.cut_after is not None and plan.cut_after <= 0:
            writer.cut = True
            return end("cut")
        silenced = False
        while True:
            if generation != self._generation:
                writer.cut = True
                return end("reset")
            batch = []
            with ex.cond:
                if ex.phase == "acked":
                    writer.cut = True
                    return end("acked")
                if cursor < ex.base:
                    batch.append(("gap", {"from": cursor, "to": ex.base}))
                    cursor = ex.base
                for offset, kind, data in ex.chunks:
                    if offset + len(data) <= cursor:
                        continue
                    piece = data[cursor - offset :] if cursor > offset else data
                    batch.append(("output", (max(offset, cursor), kind, piece)))
                    cursor = max(offset, cursor) + len(piece)
                finished = ex.phase == "exited" and cursor >= ex.total
                exit_event = ex.exit_event() if finished else None
                if not batch and not finished:
                    left = self.keepalive_seconds - (time.monotonic() - writer.last_write)
                    ex.cond.wait(max(min(left, 0.25), 0.0))
            for event, item in batch:
                if event == "gap":
                    if not send("gap", item):
                        return end("cut" if writer.cut else "client-gone")
                    continue
                offset, kind, piece = item
                if plan.cut_count == "output" and plan.cut_after is not None:
                    piece = piece[: max(plan.cut_after - sent_output, 0)]
                while piece:
                    if plan.silent_after is not None and not silenced and sent_output >= plan.silent_after:
                        silenced = True
                        if not quiet(plan.silent_seconds):
                            writer.cut = True
                            return end("silent")
                    take = len(piece)
                    if plan.silent_after is not None and not silenced:
                        take = min(take, plan.silent_after - sent_output)
                    out = piece[:take]
                    data = {"offset": offset, "stream": kind, "output": base64.b64encode(out).decode()}
                    if not send("output", data):
                        return end("cut" if writer.cut else "client-gone")
                    sent_output += len(out)
                    offset += len(out)
                    piece = piece[take:]
                if plan.cut_count == "output" and plan.cut_after is not None and sent_output >= plan.cut_after:
                    writer.cut = True
                    return end("cut")
            if plan.silent_after is not None and not silenced and sent_output >= plan.silent_after:
                silenced = True
                if not quiet(plan.silent_seconds):
                    writer.cut = True
                    return end("silent")
            if exit_event is not None and plan.garbage == "late-bad-base64":
                events.append(("output", cursor))
                writer.write(self._frame("output", {"offset": cursor, "stream": "stdout", "output": "AB=="}))
            if exit_event is not None:
                end("exit")  # before the frame: the client may be done as soon as it has it
                if not send("exit", exit_event):
                    end("cut" if writer.cut else "client-gone")
                return
            if not batch:
                if writer.client_gone():
                    writer.broken = True
                    return end("client-gone")
                if time.monotonic() - writer.last_write >= self.keepalive_seconds:
                    if not writer.write(b": keepalive\n\n"):
                        return end("cut" if writer.cut else "client-gone")


def _junk_frames():
    """Frames a conforming reader skips: all of them first, then one per frame in rotation."""
    frames = (
        b"event: hello\ndata: {\"skip\":true}\n\n",
        b"event: output\ndata: not json\n\n",
        b'event: output\ndata: {"stream":"stdout","output":"eA=="}\n\n',
        b'event: output\ndata: {"offset":0,"stream":"stdin","output":"eA=="}\n\n',
        b'event: exit\ndata: {"truncated":false,"offset":0}\n\n',
        b"data: {\"no\":\"event name\"}\n\n",
        b": a comment line\n: another\n\n",
        b"event: output\n\n",
        b"id: 7\r\nretry: 1000\r\nevent: nonsense\r\ndata: x\r\n\r\n",
        b"event: gap\rdata: {\"from\":1}\r\r",
    )
    yield b"".join(frames)
    i = 0
    while True:
        yield frames[i % len(frames)]
        i += 1
