"""Fake guest daemon ``rozovu``: a real HTTPS server that runs real processes.

One `FakeDaemon` stands for the daemon inside one VM. It serves the
daemon's HTTP API under /v1/ on 127.0.0.1 with the test CA's certificate,
and runs every exec as a local child process of the test run, as the current
user, in its own process group, under a temporary directory that stands for
the guest's file system:

    guest "/"           ->  daemon.root
    guest "/workspace"  ->  daemon.root / "workspace"   (default cwd)
    guest "/tmp"        ->  daemon.root / "tmp"
    guest "/root"       ->  daemon.root / "root"        (HOME of every exec)

The file routes resolve every guest path under ``root`` (symbolic links are
followed as the guest would follow them, never out of ``root``); relative
paths are taken relative to /workspace. Commands are real host processes,
so the guest prefixes /workspace, /tmp and /root are rewritten to their host
directories in argv, cwd and env values, and the host root is written back
as "/" in captured output (``translate_paths``; a "/tmp/..." path that
exists on the host but not in the guest is left alone, so a test can still
hand a command a file from its own tmp_path).

Routes and operation names (scripts are keyed by these, as in server.py):

    GET  /v1/health               Health       no bearer token needed
    POST /v1/exec/start           ExecStart
    GET  /v1/exec/{id}            ExecGet
    POST /v1/exec/{id}/ack        ExecAck
    POST /v1/exec/{id}/kill       ExecKill
    POST /v1/exec/{id}/stdin      ExecStdin
    GET  /v1/exec/{id}/stream     ExecStream   Server-Sent Events from ?offset=
    GET  /v1/procs                Procs
    GET  /v1/fs/file              ReadFile     ?path=&start_line=&end_line=
    PUT  /v1/fs/file              WriteFile    ?path=&mode=
    GET  /v1/fs/tar               ReadTar      ?path=
    PUT  /v1/fs/tar               WriteTar     ?path=
    GET  /v1/schema               Schema

Refusals, in the order they are checked:

    endpoint proxy (only when the daemon has a `ProxyAuthority`):
      502  the VM is not RUNNING, or X-aws-proxy-port names a port nothing listens on
      401  X-aws-proxy-auth missing, unknown, expired or minted for another VM
      400  X-aws-proxy-port missing or not a port number
      403  the credential's allowed ports do not cover X-aws-proxy-port
    daemon:
      503  not bootstrapped yet (every route but health)
      401  Authorization is not "Bearer <agent token>" (every route but health)
      400 / 404 / 409 / 410 / 413 / 507  per route (unknown exec 404, stdin of an
           exec without stdin 409, closed stdin 410, upload too large 413,
           disk under pressure 507, bad arguments 400)

Error bodies are JSON: {"error": "<code>", "message": "<sentence>"}.

An exec's stdout and stderr are one byte log with one offset space. The log
keeps at most ``output_buffer_bytes`` (older bytes are evicted, and a stream
that asks for them gets a "gap" event); each stream's capture for the exec
record is capped at ``max_output_bytes`` ("truncated"). The stream sends
"output", "gap" and "exit" events and a ": keepalive" comment after
``keepalive_seconds`` of quiet. Scripting hooks beyond server.py's
reply/delay/drop: `not_bootstrapped_for`, `cut_stream_after`,
`silent_stream`, `garbage_frames`, `set_disk`; `honour_exec_deadlines =
False` makes a daemon that accepts timeout_sec and never acts on it.

`GuestFleet` serves the VMs of the fake control plane: each VM the service
model creates gets its own daemon, whose agent token and launch environment
come from the launch's runHookPayload, behind a `ProxyAuthority` that
accepts exactly the credentials CreateZarizovAuthToken minted for that VM.
The control plane reports the daemon's "127.0.0.1:<port>" as the endpoint.

In a test (fixtures ``daemon`` and ``guests`` of tests/python/conftest.py)::

    def test_resumes_a_cut_stream(daemon):
        session = quorvel.Session.direct(daemon.endpoint, daemon.agent_token)
        daemon.cut_stream_after(100, count="output")   # first stream connection only
        daemon.output_buffer_bytes = 4096              # older output becomes a gap
        ...
        assert [r.query_params["offset"] for r in daemon.requests_for("ExecStream")] == ["0", "100"]
        ex = daemon.wait_exec(handle.exec_id)          # the child, its argv, pgid, stdin log
        assert (daemon.workspace / "out.txt").exists()

    def test_waits_for_bootstrap(aws_env, guests):
        guests.configure(lambda d: d.not_bootstrapped_for(3))   # every VM launched from now on
        ...  # Sandbox.run(...)
        assert guests.last.requests_for("Health")[0].header("Authorization") is None
"""

from __future__ import annotations

import base64
import binascii
import grp
import io
import json as _json
import os
import pwd
import re
import secrets
import select
import shutil
import signal as _signal
import socket
import ssl
import struct
import subprocess
import tarfile
import tempfile
import threading
import time
import traceback
from collections import deque
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Optional

from .server import FakeServer, RecordedRequest, Reply, Router, _Handler, _HTTPServer

DEFAULT_GUEST_PORT = 9000
PROXY_AUTH_HEADER = "X-aws-proxy-auth"
PROXY_PORT_HEADER = "X-aws-proxy-port"
POWEROFF_HEADER = "quorvel-poweroff-on-exit"
DEFAULT_USER_HEADER = "quorvel-default-user-configured"
GUEST_MOUNTS = ("/workspace", "/tmp", "/root")
PIPE_READ = 16384  # one pipe read is one output event
EXEC_PHASES = ("running", "exited", "acked")
GARBAGE_KINDS = ("junk", "bad-base64", "undelimited")
UNDELIMITED_DEFAULT = 4 * 1024 * 1024 + 1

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
)
UNAUTHENTICATED = {"Health"}


def refusal(status: int, code: str, message: str) -> Reply:
    """An error reply as the daemon writes it."""
    return Reply(status, json={"error": code, "message": message})


class Refused(Exception):
    def __init__(self, status: int, code: str, message: str) -> None:
        super().__init__(message)
        self.reply = refusal(status, code, message)


# ---------------------------------------------------------------------------
# The endpoint proxy in front of a VM's daemon
# ---------------------------------------------------------------------------


class ProxyAuthority:
    """What the service's endpoint proxy checks before a request reaches a VM.

    Credentials are the ones the service model minted (CreateZarizovAuthToken)
    for ``zarizov_id``; the daemon listens on ``guest_port``.
    """

    def __init__(self, model: Any, zarizov_id: str, guest_port: int = DEFAULT_GUEST_PORT) -> None:
        self.model = model
        self.zarizov_id = zarizov_id
        self.guest_port = guest_port
        self.require_running = True

    def vm_state(self) -> Optional[str]:
        vm = self.model.vms.get(self.zarizov_id)
        return None if vm is None else vm.state

    def check(self, request: RecordedRequest) -> Optional[Reply]:
        state = self.vm_state()
        if self.require_running and state != "RUNNING":
            return Reply(502, json={"message": f"ZarizOV {self.zarizov_id} is {state or 'gone'}; nothing answers"})
        value = request.header(PROXY_AUTH_HEADER)
        if not value:
            return Reply(401, json={"message": "Missing proxy credential"})
        with self.model.lock:
            token = self.model.auth_tokens.get(value)
        if token is None or token.zarizov_id != self.zarizov_id:
            return Reply(401, json={"message": "Invalid proxy credential"})
        if token.expires_at <= time.time():
            return Reply(401, json={"message": "Expired proxy credential"})
        raw_port = request.header(PROXY_PORT_HEADER)
        try:
            port = int(raw_port or "")
        except ValueError:
            port = 0
        if not 1 <= port <= 65535:
            return Reply(400, json={"message": f"{PROXY_PORT_HEADER} must name a guest port"})
        request.extra["proxy_port"] = port
        if not token.allows(port):
            return Reply(403, json={"message": "Access to port denied"})
        if port != self.guest_port:
            return Reply(502, json={"message": f"nothing listens on guest port {port}"})
        return None


# ---------------------------------------------------------------------------
# Execs
# ---------------------------------------------------------------------------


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


@dataclass
class _Behaviour:
    plan: dict
    remaining: Optional[int]


class Exec:
    """One exec: its child process, output log, capture and outcome."""

    def __init__(self, daemon: "FakeDaemon", exec_id: str, request: dict) -> None:
        self.daemon = daemon
        self.exec_id = exec_id
        self.request = request  # the start body as received
        self.cond = threading.Condition()
        self.phase = "running"
        self.argv: list = []  # as run on the host
        self.cwd: str = ""
        self.env: dict = {}
        self.user = request.get("user")
        self.group = request.get("group")
        self.stdin_requested = bool(request.get("stdin"))
        self.stdin_open = self.stdin_requested
        self.stdin_log: list = []  # (bytes, eof) per stdin request that landed
        self.reap = bool(request.get("reap_group_on_exit"))
        self.poweroff = bool(request.get("poweroff_on_exit"))
        self.timeout_sec = request.get("timeout_sec")
        self.proc: Optional[subprocess.Popen] = None
        self.pid: Optional[int] = None
        self.pgid: Optional[int] = None
        self.started_at = time.time()
        # output log: chunks (offset, stream, bytes), oldest evicted first
        self.chunks: deque = deque()
        self.base = 0  # first offset still held
        self.total = 0  # bytes published
        self.retained = 0
        self.captured = {"stdout": bytearray(), "stderr": bytearray()}
        self.truncated = False
        self.closed = False  # output after the outcome is not captured
        # outcome
        self.child_exited = False
        self.exit_code: Optional[int] = None
        self.signal: Optional[int] = None
        self.timed_out = False
        self.writers_may_be_alive = False
        self.finished = threading.Event()
        self._stdin_lock = threading.Lock()
        self._readers: list = []
        self._timers: list = []
        self._deadline_timer: Optional[threading.Timer] = None

    # -- records -----------------------------------------------------------

    def outcome(self) -> dict:
        return {
            "exit_code": self.exit_code,
            "signal": self.signal,
            "timed_out": self.timed_out,
            "stdout": bytes(self.captured["stdout"]).decode("utf-8", "replace"),
            "stderr": bytes(self.captured["stderr"]).decode("utf-8", "replace"),
            "truncated": self.truncated,
            "writers_may_be_alive": self.writers_may_be_alive,
        }

    def record(self) -> dict:
        """The exec record (caller holds ``cond``)."""
        out = {"exec_id": self.exec_id, "phase": self.phase}
        if self.phase == "exited":
            out.update(self.outcome())
        return out

    def exit_event(self) -> dict:
        return {
            "exit_code": self.exit_code,
            "signal": self.signal,
            "timed_out": self.timed_out,
            "truncated": self.truncated,
            "writers_may_be_alive": self.writers_may_be_alive,
            "offset": self.total,
        }

    @property
    def stdout(self) -> bytes:
        return bytes(self.captured["stdout"])

    @property
    def stderr(self) -> bytes:
        return bytes(self.captured["stderr"])

    def wait(self, timeout: float = 10.0) -> "Exec":
        """Block until the exec has an outcome (the daemon's phase "exited")."""
        if not self.finished.wait(timeout):
            raise AssertionError(f"exec {self.exec_id} still running after {timeout}s")
        return self

    def __repr__(self) -> str:
        return f"<Exec {self.exec_id} {self.phase} pid={self.pid} total={self.total}>"

    # -- output ------------------------------------------------------------

    def publish(self, stream: str, data: bytes) -> None:
        daemon = self.daemon
        if daemon.translate_paths:
            data = daemon.to_guest_bytes(data)
        with self.cond:
            if self.closed:
                return
            room = daemon.max_output_bytes - len(self.captured[stream])
            if len(data) > room:
                self.truncated = True
                data = data[: max(room, 0)]
            if not data:
                return
            self.captured[stream] += data
            self.chunks.append((self.total, stream, data))
            self.total += len(data)
            self.retained += len(data)
            cap = max(int(daemon.output_buffer_bytes), 0)
            while self.retained > cap and self.chunks:
                offset, kind, held = self.chunks[0]
                excess = self.retained - cap
                if len(held) <= excess:
                    self.chunks.popleft()
                    self.base += len(held)
                    self.retained -= len(held)
                else:
                    self.chunks[0] = (offset + excess, kind, held[excess:])
                    self.base += excess
                    self.retained -= excess
            self.cond.notify_all()

    # -- process -----------------------------------------------------------

    def spawn(self, argv: list, cwd: str, env: dict, run_as: Optional[tuple]) -> None:
        self.argv, self.cwd, self.env = argv, cwd, env
        kwargs: dict = {}
        if run_as is not None:
            kwargs["user"], kwargs["group"] = run_as
            kwargs["extra_groups"] = []
        self.proc = subprocess.Popen(
            argv,
            cwd=cwd,
            env=env,
            stdin=subprocess.PIPE if self.stdin_requested else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
            close_fds=True,
            **kwargs,
        )
        self.pid = self.pgid = self.proc.pid
        for name, pipe in (("stdout", self.proc.stdout), ("stderr", self.proc.stderr)):
            done = threading.Event()
            self._readers.append(done)
            threading.Thread(
                target=self._read, args=(name, pipe, done), name=f"rozovu-{self.exec_id}-{name}", daemon=True
            ).start()
        threading.Thread(target=self._watch, name=f"rozovu-{self.exec_id}-wait", daemon=True).start()
        honoured = self.daemon.honour_exec_deadlines
        if honoured and isinstance(self.timeout_sec, (int, float)) and self.timeout_sec > 0:
            self._deadline_timer = self._timer(float(self.timeout_sec), self._deadline)

    def _timer(self, seconds: float, fn: Callable) -> threading.Timer:
        timer = threading.Timer(seconds, fn)
        timer.daemon = True
        self._timers.append(timer)
        timer.start()
        return timer

    def _read(self, stream: str, pipe, done: threading.Event) -> None:
        fd = pipe.fileno()
        try:
            while True:
                try:
                    data = os.read(fd, PIPE_READ)
                except OSError:
                    break
                if not data:
                    break
                self.publish(stream, data)
        finally:
            done.set()
            try:
                pipe.close()
            except OSError:
                pass

    def _watch(self) -> None:
        proc = self.proc
        assert proc is not None
        code = proc.wait()
        with self.cond:
            self.child_exited = True
        if self.reap:
            self.signal_group(_signal.SIGKILL)
        deadline = time.monotonic() + max(self.daemon.linger_seconds, 0.0)
        lingering = False
        for done in self._readers:
            if not done.wait(max(deadline - time.monotonic(), 0.0)):
                lingering = True
        if proc.stdin is not None:
            try:
                proc.stdin.close()
            except OSError:
                pass
        with self.cond:
            if code < 0:
                self.exit_code, self.signal = None, -code
            else:
                self.exit_code, self.signal = code, None
            self.writers_may_be_alive = lingering
            self.closed = True
            self.stdin_open = False
            if self.phase == "running":
                self.phase = "exited"
            self.cond.notify_all()
        if self._deadline_timer is not None:
            self._deadline_timer.cancel()  # a SIGKILL escalation already armed still fires
        self.finished.set()
        self.daemon._exec_finished(self)

    def _deadline(self) -> None:
        with self.cond:
            if self.phase != "running":
                return
            self.timed_out = True
        self.signal_group(_signal.SIGTERM)
        self._timer(max(self.daemon.term_grace_seconds, 0.0), lambda: self.signal_group(_signal.SIGKILL))

    # -- process group -----------------------------------------------------

    def live_pids(self) -> list:
        return group_pids(self.pgid) if self.pgid is not None else []

    def signal_group(self, sig: int) -> bool:
        """Signal the exec's process group; False when nothing in it lives."""
        if self.pgid is None:
            return False
        if _HAVE_PROC and not self.live_pids():
            return False
        try:
            os.killpg(self.pgid, sig)
        except ProcessLookupError:
            return False
        except PermissionError:
            return False
        return True

    def write_stdin(self, data: bytes, eof: bool) -> tuple:
        """(written, eof); raises Refused for 409/410."""
        with self._stdin_lock:
            with self.cond:
                if not self.stdin_requested:
                    raise Refused(409, "stdin_not_enabled", f"exec {self.exec_id} was started without stdin")
                if not self.stdin_open:
                    raise Refused(410, "stdin_closed", f"the stdin of exec {self.exec_id} is closed")
            pipe = self.proc.stdin if self.proc else None
            written = 0
            try:
                if data:
                    pipe.write(data)
                    pipe.flush()
                    written = len(data)
                if eof:
                    pipe.close()
            except (BrokenPipeError, OSError, ValueError):
                with self.cond:
                    self.stdin_open = False
                raise Refused(410, "stdin_closed", f"the child of exec {self.exec_id} no longer reads its stdin")
            with self.cond:
                if eof:
                    self.stdin_open = False
                self.stdin_log.append((data, eof))
            return written, eof

    def shutdown(self) -> None:
        """Kill the whole group and reap the child."""
        self.signal_group(_signal.SIGKILL)
        if self.proc is not None:
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        for timer in self._timers:
            timer.cancel()
        with self.cond:
            self.closed = True
            self.cond.notify_all()


_HAVE_PROC = os.path.isdir("/proc/self")


def group_pids(pgid: int) -> list:
    """Live (non-zombie) pids whose process group is ``pgid``, from /proc."""
    found = []
    if not _HAVE_PROC:
        return found
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as fh:
                stat = fh.read()
        except OSError:
            continue
        # pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses
        fields = stat[stat.rfind(b")") + 2 :].split()
        if len(fields) < 3 or fields[0] == b"Z":
            continue
        if int(fields[2]) == pgid:
            found.append(int(name))
    return sorted(found)


# ---------------------------------------------------------------------------
# The server side of a stream
# ---------------------------------------------------------------------------


class StreamReply(Reply):
    """A reply whose body is written as it happens (chunked transfer)."""

    def __init__(self, run: Callable[["StreamWriter"], None], headers: Optional[list] = None) -> None:
        super().__init__(200, b"", headers=headers or [], content_type="text/event-stream")
        self.run = run


class StreamWriter:
    """Writes chunked body bytes; can stop after a byte budget (the cut)."""

    def __init__(self, handler: "_DaemonHandler", request: RecordedRequest, budget: Optional[int], mode: str) -> None:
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


class _DaemonHandler(_Handler):
    def send_reply(self, request: RecordedRequest, reply: Reply, generation: int) -> None:
        if not isinstance(reply, StreamReply) or reply.drop in ("close", "reset"):
            super().send_reply(request, reply, generation)
            return
        fake = self.server.fake
        if reply.delay > 0 and not fake._sleep(reply.delay, generation):
            request.outcome = "dropped:reset-peer"
            self.close_connection = True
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
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                except OSError:
                    pass


# ---------------------------------------------------------------------------
# The daemon
# ---------------------------------------------------------------------------


class FakeDaemon(FakeServer):
    """The guest daemon of one VM (see the module docstring)."""

    name = "rozovu"
    server_header = "rozovu-fake"

    def __init__(
        self,
        tls_context: Optional[ssl.SSLContext] = None,
        *,
        root: Path,
        agent_token: Optional[str] = None,
        proxy: Optional[ProxyAuthority] = None,
        launch_env: Optional[dict] = None,
        name: Optional[str] = None,
        **kwargs: Any,
    ) -> None:
        super().__init__(None, tls_context=tls_context, **kwargs)
        if name:
            self.name = name
        self.root = Path(os.path.realpath(root))
        self.agent_token = agent_token or secrets.token_hex(32)
        self.proxy = proxy
        self.launch_env: dict = dict(launch_env or {})
        # Set by GuestFleet for a VM's daemon: the VM record and what its launch delivered.
        self.vm: Any = None
        self.run_hook_payload: dict = {}
        self.identity_seed: Optional[str] = None
        self.identity_host_public_key: Optional[str] = None
        self.router = Router()
        for method, pattern, operation in ROUTES:
            self.router.add(method, pattern, operation)
        self._state = threading.RLock()
        self.execs: dict = {}
        for mount in GUEST_MOUNTS:
            (self.root / mount.lstrip("/")).mkdir(parents=True, exist_ok=True)
        os.chmod(self.root / "tmp", 0o1777)
        self._configure()
        self._host_roots = sorted({str(root), str(self.root)}, key=len, reverse=True)
        self._guest_re = re.compile(
            r"(?<![\w.~/-])(?P<prefix>" + "|".join(re.escape(m) for m in GUEST_MOUNTS) + r")(?![\w.~-])"
            r"(?P<rest>/[^\s'\"`;|&<>(){}$\\:,=]*)?"
        )
        roots = b"|".join(re.escape(r.encode()) for r in self._host_roots)
        self._host_re = re.compile(b"(?:" + roots + rb")(?![\w.~-])")

    def _configure(self) -> None:
        """Settings a test may change; `reset` puts them back."""
        self.version = "0.9.0-fake"
        self.bootstrapped = True
        self._not_bootstrapped_polls: Optional[int] = None
        self._bootstrap_at: Optional[float] = None
        self.not_bootstrapped_status = 200
        self.output_buffer_bytes = 1 << 20
        self.max_output_bytes = 8 << 20
        self.max_upload_bytes = 512 << 20
        self.keepalive_seconds = 15.0
        self.linger_seconds = 2.0
        self.term_grace_seconds = 2.0
        self.kill_signal = _signal.SIGKILL
        self.honour_exec_deadlines = True  # False: timeout_sec is accepted and then ignored
        self.translate_paths = True
        self.switch_users = False  # run as the requested / default user (needs root)
        self.poweroff_capable = False
        self.powered_off = False
        self.default_user: Optional[tuple] = None  # (uid, gid): the capability header is sent
        self.image_env: dict = {}
        self.identity_degraded = False
        self.identity_repaired = True
        self.identity_steps: list = []
        self.hooks: list = []
        self.hooks_dropped = 0
        self.disk_override: Optional[dict] = None
        self.disk_unknown = False
        self.health_extra: dict = {}
        self.health_headers: dict = {}
        self._streams: dict = {"cut": [], "silent": [], "garbage": []}

    # -- lifecycle ---------------------------------------------------------

    def start(self) -> "FakeDaemon":
        httpd = _HTTPServer(self._address, _DaemonHandler)
        httpd.fake = self
        self._httpd = httpd
        self._thread = threading.Thread(
            target=httpd.serve_forever, kwargs={"poll_interval": 0.1}, name=f"fake-{self.name}", daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        self.kill_all()
        super().stop()

    def reset(self) -> None:
        """Kill every exec, forget them, and put the settings back."""
        super().reset()
        self.kill_all()
        with self._state:
            self.execs.clear()
            self._configure()

    def kill_all(self) -> None:
        with self._state:
            execs = list(self.execs.values())
        for ex in execs:
            ex.shutdown()

    @property
    def endpoint(self) -> str:
        """What the control plane reports: host and port, no scheme."""
        return f"127.0.0.1:{self.port}"

    # -- scripting ---------------------------------------------------------

    def not_bootstrapped_for(
        self, polls: Optional[int] = None, *, seconds: Optional[float] = None, status: int = 200
    ) -> None:
        """Report not bootstrapped for the next ``polls`` health reads (or for
        ``seconds``; neither: until `bootstrap`). Health answers ``status``
        meanwhile (200 with "bootstrapped": false, or e.g. 503); every other
        route answers 503."""
        with self._state:
            self.bootstrapped = False
            self._not_bootstrapped_polls = polls
            self._bootstrap_at = None if seconds is None else time.monotonic() + seconds
            self.not_bootstrapped_status = status

    def bootstrap(self) -> None:
        with self._state:
            self.bootstrapped = True
            self._not_bootstrapped_polls = None
            self._bootstrap_at = None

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
        "undelimited" sends ``size`` bytes (default 4 MiB + 1) with no frame
        terminator and ends the connection."""
        if kind not in GARBAGE_KINDS:
            raise ValueError(f"garbage kind is one of {GARBAGE_KINDS}")
        self._stream_behaviour("garbage", {"garbage": kind, "garbage_size": size}, times)

    def set_disk(self, *, available_bytes: Optional[int] = None, reserve_bytes: int = 0) -> None:
        """Report these numbers (None: measure); writes are refused with 507
        while available_bytes < reserve_bytes."""
        self.disk_override = {"available_bytes": available_bytes, "reserve_bytes": int(reserve_bytes)}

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

    # -- paths -------------------------------------------------------------

    def host_path(self, guest: str, *, follow: bool = True) -> Path:
        """The host path of a guest path, resolving links as the guest would."""
        if "\x00" in guest:
            raise Refused(400, "bad_path", "a path cannot contain NUL")
        if not guest.startswith("/"):
            guest = "/workspace/" + guest
        pending = deque(p for p in guest.split("/"))
        done: list = []
        hops = 0
        while pending:
            part = pending.popleft()
            if part in ("", "."):
                continue
            if part == "..":
                if done:
                    done.pop()
                continue
            candidate = self.root.joinpath(*done, part)
            if (pending or follow) and candidate.is_symlink():
                hops += 1
                if hops > 40:
                    raise Refused(400, "bad_path", f"too many levels of symbolic links in {guest}")
                target = os.readlink(candidate)
                if target.startswith("/"):
                    done = []
                pending.extendleft(reversed(target.split("/")))
                continue
            done.append(part)
        return self.root.joinpath(*done)

    def guest_path(self, host: Path) -> str:
        rel = os.path.relpath(os.path.realpath(host), self.root)
        return "/" if rel == "." else "/" + rel

    @property
    def workspace(self) -> Path:
        return self.root / "workspace"

    @property
    def tmp(self) -> Path:
        return self.root / "tmp"

    def to_host_text(self, text: str) -> str:
        """Guest paths in a command-line string, made host paths."""

        def swap(m: re.Match) -> str:
            prefix, rest = m.group("prefix"), m.group("rest") or ""
            if rest and os.path.lexists(prefix + rest) and not os.path.lexists(str(self.root) + prefix + rest):
                return m.group(0)  # a host file the test handed in
            return str(self.root) + prefix + rest

        return self._guest_re.sub(swap, text)

    def to_guest_bytes(self, data: bytes) -> bytes:
        def swap(m: re.Match) -> bytes:
            return b"" if data[m.end() : m.end() + 1] == b"/" else b"/"

        return self._host_re.sub(swap, data)

    # -- the server hooks --------------------------------------------------

    def operations(self) -> list:
        return self.router.operations()

    def route(self, request: RecordedRequest):
        route, params = self.router.match(request.method, request.path)
        return (route.operation, params) if route else (None, {})

    def unknown_route(self, request: RecordedRequest) -> Reply:
        return refusal(404, "not_found", f"no route for {request.method} {request.path}")

    def internal_error(self, request: RecordedRequest, text: str) -> Reply:
        return refusal(500, "internal", "the fake daemon failed: " + text)

    def authenticate(self, request: RecordedRequest) -> Optional[Reply]:
        if self.powered_off:
            return Reply(None, drop="reset")
        if self.proxy is not None:
            refused = self.proxy.check(request)
            if refused is not None:
                request.extra["refused_by"] = "proxy"
                return refused
        if request.operation is None or request.operation in UNAUTHENTICATED:
            return None
        if not self._is_bootstrapped(count=False):
            request.extra["refused_by"] = "daemon"
            return refusal(503, "not_bootstrapped", "the run hook has not landed yet; the control API is closed")
        if request.header("Authorization") != f"Bearer {self.agent_token}":
            request.extra["refused_by"] = "daemon"
            return refusal(401, "unauthorized", "missing or wrong agent token")
        return None

    def _is_bootstrapped(self, *, count: bool) -> bool:
        with self._state:
            if self.bootstrapped:
                return True
            if self._bootstrap_at is not None and time.monotonic() >= self._bootstrap_at:
                self.bootstrapped = True
                return True
            if self._not_bootstrapped_polls is not None:
                if self._not_bootstrapped_polls <= 0:
                    self.bootstrapped = True
                    return True
                if count:
                    self._not_bootstrapped_polls -= 1
            return False

    def handle(self, request: RecordedRequest) -> Reply:
        try:
            return getattr(self, "_op_" + request.operation)(request)
        except Refused as err:
            return err.reply

    # -- health ------------------------------------------------------------

    def health_body(self) -> dict:
        with self._state:
            execs = list(self.execs.values())
            bootstrapped = self.bootstrapped
        busy = any(ex.phase == "running" for ex in execs)
        if self.disk_unknown:
            disk = None
        else:
            measured = shutil.disk_usage(self.root).free
            override = self.disk_override or {}
            available = override.get("available_bytes")
            available = measured if available is None else int(available)
            reserve = int(override.get("reserve_bytes") or 0)
            disk = {
                "available_bytes": available,
                "reserve_bytes": reserve,
                "under_pressure": reserve > 0 and available < reserve,
            }
        body = {
            "version": self.version,
            "bootstrapped": bootstrapped,
            "disk": disk,
            "identity_degraded": self.identity_degraded,
            "identity_repaired": self.identity_repaired,
            "busy": busy,
            "execs": len(execs),
            "hooks": list(self.hooks),
            "hooks_dropped": self.hooks_dropped,
            "identity_steps": list(self.identity_steps),
            "image_env_keys": len(self.image_env) or None,
        }
        body.update(self.health_extra)
        return body

    def under_pressure(self) -> bool:
        disk = self.health_body()["disk"]
        return bool(disk and disk["under_pressure"])

    def _op_Health(self, request: RecordedRequest) -> Reply:
        ready = self._is_bootstrapped(count=True)
        headers = []
        if self.poweroff_capable:
            headers.append((POWEROFF_HEADER, "1"))
        if self.default_user is not None:
            headers.append((DEFAULT_USER_HEADER, "1"))
        headers.extend(self.health_headers.items())
        if not ready and self.not_bootstrapped_status != 200:
            reply = refusal(self.not_bootstrapped_status, "not_bootstrapped", "the run hook has not landed yet")
            reply.headers.extend(headers)
            return reply
        return Reply(200, json=self.health_body(), headers=headers)

    def _op_Schema(self, request: RecordedRequest) -> Reply:
        return Reply(
            200,
            json={
                "protocol": 1,
                "version": self.version,
                "routes": [f"{m} {p}" for m, p, _ in ROUTES],
                "events": ["output", "gap", "exit"],
                "phases": list(EXEC_PHASES),
            },
        )

    # -- exec start --------------------------------------------------------

    @staticmethod
    def _json_body(request: RecordedRequest) -> dict:
        try:
            body = _json.loads(request.body or b"null")
        except ValueError:
            raise Refused(400, "bad_json", "the body is not JSON")
        if not isinstance(body, dict):
            raise Refused(400, "bad_json", "the body must be a JSON object")
        return body

    def _op_ExecStart(self, request: RecordedRequest) -> Reply:
        body = self._json_body(request)
        exec_id = body.get("exec_id")
        if not isinstance(exec_id, str) or not exec_id or any(c in exec_id for c in "/?#% \t\r\n"):
            raise Refused(400, "bad_exec_id", "exec_id must be a non-empty string usable in a path")
        with self._state:
            existing = self.execs.get(exec_id)
        if existing is not None:
            if existing.request != body:
                raise Refused(409, "exec_id_reused", f"exec {exec_id} exists with another start request")
            with existing.cond:
                return Reply(200, json={"exec_id": exec_id, "phase": existing.phase})
        argv, cwd, env, run_as = self._plan_exec(body)
        ex = Exec(self, exec_id, body)
        with self._state:
            if exec_id in self.execs:  # a concurrent start with the same id won
                return self._op_ExecStart(request)
            self.execs[exec_id] = ex
        try:
            ex.spawn(argv, cwd, env, run_as)
        except OSError as err:
            with self._state:
                self.execs.pop(exec_id, None)
            raise Refused(400, "spawn_failed", f"cannot start {argv[0]!r}: {err.strerror or err}")
        request.extra["exec"] = ex
        return Reply(200, json={"exec_id": exec_id, "phase": "running"})

    def _plan_exec(self, body: dict) -> tuple:
        command = body.get("command")
        if not isinstance(command, list) or not command or not all(isinstance(c, str) for c in command):
            raise Refused(400, "bad_command", "command must be a non-empty array of strings")
        shell = body.get("shell", False)
        if shell is None:
            shell = False
        if shell is True:
            argv = ["/bin/sh", "-c", *command]
        elif shell is False:
            argv = list(command)
        elif isinstance(shell, str) and shell:
            found = shell if shell.startswith("/") and os.access(shell, os.X_OK) else shutil.which(shell)
            if not found:
                raise Refused(400, "unknown_shell", f"no shell named {shell!r} in the guest")
            argv = [found, "-c", *command]
        else:
            raise Refused(400, "bad_shell", "shell must be a boolean or a shell name")
        env_in = body.get("env") or {}
        strings = isinstance(env_in, dict) and all(isinstance(k, str) and isinstance(v, str) for k, v in env_in.items())
        if not strings:
            raise Refused(400, "bad_env", "env must be an object of strings")
        for name in ("reap_group_on_exit", "stdin", "inherit_image_env", "poweroff_on_exit"):
            if name in body and not isinstance(body[name], bool):
                raise Refused(400, "bad_flag", f"{name} must be a boolean")
        timeout = body.get("timeout_sec")
        if timeout is not None and (not isinstance(timeout, (int, float)) or isinstance(timeout, bool) or timeout <= 0):
            raise Refused(400, "bad_timeout", "timeout_sec must be a positive number or null")
        if body.get("poweroff_on_exit") and not self.poweroff_capable:
            raise Refused(400, "poweroff_unsupported", "poweroff_on_exit needs CAP_SYS_BOOT, which this daemon lacks")
        user_row = self._principal(body.get("user"), "user")
        group_id = self._principal(body.get("group"), "group")
        cwd_guest = body.get("cwd") or "/workspace"
        if not isinstance(cwd_guest, str):
            raise Refused(400, "bad_cwd", "cwd must be a string or null")
        cwd = self.host_path(cwd_guest)
        if not cwd.is_dir():
            raise Refused(400, "bad_cwd", f"cwd {cwd_guest} is not a directory in the guest")
        env: dict = {}
        if body.get("inherit_image_env"):
            env.update({k: v for k, v in self.image_env.items() if not k.startswith("ROZOVU_")})
        if isinstance(user_row, pwd.struct_passwd):
            env.update({"HOME": user_row.pw_dir, "USER": user_row.pw_name, "LOGNAME": user_row.pw_name})
        env.update(
            {
                "PATH": os.environ.get("PATH") or "/usr/local/bin:/usr/bin:/bin",
                "HOME": str(self.root / "root"),
                "LANG": "C.UTF-8",
            }
        )
        guest_env = {**self.launch_env, **env_in}
        if self.translate_paths:
            argv = [self.to_host_text(a) for a in argv]
            guest_env = {k: self.to_host_text(v) for k, v in guest_env.items()}
        env.update(guest_env)
        return argv, str(cwd), env, self._run_as(user_row, group_id)

    def _run_as(self, user_row: Any, group_id: Optional[int]) -> Optional[tuple]:
        """(uid, gid) to switch to, when ``switch_users`` is on and we are root."""
        if not (self.switch_users and os.geteuid() == 0):
            return None
        if isinstance(user_row, pwd.struct_passwd):
            uid, gid = user_row.pw_uid, user_row.pw_gid
        elif user_row is not None:
            uid, gid = user_row, user_row
        elif self.default_user is not None:
            uid, gid = self.default_user
        else:
            return None if group_id is None else (os.geteuid(), group_id)
        return uid, gid if group_id is None else group_id

    @staticmethod
    def _principal(value: Any, kind: str):
        """None, a numeric id, or the passwd row / gid of a name."""
        if value is None:
            return None
        if isinstance(value, bool) or not isinstance(value, (int, str)):
            raise Refused(400, f"bad_{kind}", f"{kind} must be a number, a name or null")
        if isinstance(value, int):
            if not 0 <= value <= 0xFFFFFFFF:
                raise Refused(400, f"bad_{kind}", f"{kind} id {value} is out of range")
            return value
        try:
            if kind == "user":
                return pwd.getpwnam(value)
            return grp.getgrnam(value).gr_gid
        except KeyError:
            raise Refused(400, f"unknown_{kind}", f"no {kind} named {value!r} in the guest")

    # -- exec control ------------------------------------------------------

    def exec(self, exec_id: str) -> Exec:
        with self._state:
            ex = self.execs.get(exec_id)
        if ex is None:
            raise Refused(404, "unknown_exec", f"no exec {exec_id}")
        return ex

    def wait_exec(self, exec_id: str, timeout: float = 10.0) -> Exec:
        """The exec, once it has an outcome (for test assertions)."""
        deadline = time.monotonic() + timeout
        while True:
            with self._state:
                ex = self.execs.get(exec_id)
            if ex is not None:
                return ex.wait(max(deadline - time.monotonic(), 0.0))
            if time.monotonic() > deadline:
                raise AssertionError(f"no exec {exec_id} was started")
            time.sleep(0.02)

    def _op_ExecGet(self, request: RecordedRequest) -> Reply:
        ex = self.exec(request.path_params["execId"])
        with ex.cond:
            return Reply(200, json=ex.record())

    def _op_ExecAck(self, request: RecordedRequest) -> Reply:
        ex = self.exec(request.path_params["execId"])
        with ex.cond:
            record = ex.record()  # running: unchanged; acked: no output left
            if ex.phase == "exited":
                # the last record that carries the output
                record["phase"] = ex.phase = "acked"
                ex.chunks.clear()
                ex.retained = 0
                ex.captured = {"stdout": bytearray(), "stderr": bytearray()}
                ex.cond.notify_all()
            return Reply(200, json=record)

    def _op_ExecKill(self, request: RecordedRequest) -> Reply:
        ex = self.exec(request.path_params["execId"])
        killed = ex.signal_group(self.kill_signal)
        return Reply(200, json={"exec_id": ex.exec_id, "killed": killed})

    def _op_ExecStdin(self, request: RecordedRequest) -> Reply:
        ex = self.exec(request.path_params["execId"])
        body = self._json_body(request)
        raw = body.get("data_b64")
        if raw is not None and not isinstance(raw, str):
            raise Refused(400, "bad_stdin", "data_b64 must be a string or null")
        try:
            data = base64.b64decode(raw, validate=True) if raw else b""
        except (binascii.Error, ValueError):
            raise Refused(400, "bad_stdin", "data_b64 is not standard base64")
        sig = body.get("signal")
        if sig not in (None, "eof"):
            raise Refused(400, "bad_stdin", 'signal must be "eof" or null')
        eof = sig == "eof" or body.get("eof") is True
        written, closed = ex.write_stdin(data, eof)
        return Reply(200, json={"exec_id": ex.exec_id, "written": written, "eof": closed})

    def _op_Procs(self, request: RecordedRequest) -> Reply:
        with self._state:
            execs = list(self.execs.values())
        procs = []
        for ex in execs:
            with ex.cond:
                exited = ex.child_exited
            procs.append(
                {
                    "exec_id": ex.exec_id,
                    "pgid": ex.pgid,
                    "started_at": int(ex.started_at),
                    "child_exited": exited,
                    "reap": ex.reap,
                    "pids": ex.live_pids(),
                }
            )
        return Reply(200, json={"procs": procs})

    def _exec_finished(self, ex: Exec) -> None:
        if ex.poweroff and self.poweroff_capable:
            deadline = time.monotonic() + 5
            while ex.live_pids() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.powered_off = True
            self.kill_all()

    # -- the output stream -------------------------------------------------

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

    # -- files -------------------------------------------------------------

    def _query_path(self, request: RecordedRequest) -> tuple:
        guest = request.query_params.get("path")
        if not guest:
            raise Refused(400, "bad_path", "the query needs path=")
        return guest, self.host_path(guest)

    def _writable(self, request: RecordedRequest) -> None:
        if len(request.body) > self.max_upload_bytes:
            raise Refused(413, "too_large", f"the body exceeds {self.max_upload_bytes} bytes")
        if self.under_pressure():
            raise Refused(507, "insufficient_storage", "the disk is under its free-space reserve")

    def _op_ReadFile(self, request: RecordedRequest) -> Reply:
        guest, host = self._query_path(request)
        if host.is_dir():
            raise Refused(400, "is_a_directory", f"{guest} is a directory")
        try:
            data = host.read_bytes()
        except (FileNotFoundError, NotADirectoryError):
            raise Refused(404, "not_found", f"{guest} does not exist")
        except OSError as err:
            raise Refused(400, "unreadable", f"{guest}: {err.strerror}")
        params = request.query_params
        if "start_line" in params or "end_line" in params:
            bounds = []
            for name in ("start_line", "end_line"):
                raw = params.get(name)
                if raw is not None and not raw.isdigit():
                    raise Refused(400, "bad_range", f"{name} must be a decimal number")
                bounds.append(None if raw is None else int(raw))
            start = 1 if bounds[0] is None else bounds[0]
            if start < 1:
                raise Refused(400, "bad_range", "start_line is 1-based")
            if bounds[1] is not None and bounds[1] < start:
                raise Refused(400, "bad_range", "end_line is before start_line")
            lines = re.findall(rb"[^\n]*\n|[^\n]+$", data)
            data = b"".join(lines[start - 1 : bounds[1]])
        return Reply(200, data, content_type="application/octet-stream")

    def _op_WriteFile(self, request: RecordedRequest) -> Reply:
        guest, host = self._query_path(request)
        mode = request.query_params.get("mode")
        if mode is not None and not re.fullmatch(r"0?[0-7]{3}|[0-7]{4}", mode):
            raise Refused(400, "bad_mode", f"mode {mode!r} is not an octal permission such as 0644")
        self._writable(request)
        if host.is_dir():
            raise Refused(400, "is_a_directory", f"{guest} is a directory")
        try:
            host.parent.mkdir(parents=True, exist_ok=True)
            existing = host.stat().st_mode & 0o7777 if host.exists() else None
            fd, tmp = tempfile.mkstemp(dir=host.parent, prefix=".rozovu-")
            with os.fdopen(fd, "wb") as fh:
                fh.write(request.body)
            os.chmod(tmp, int(mode, 8) if mode else (existing if existing is not None else 0o644))
            os.replace(tmp, host)
        except (NotADirectoryError, FileExistsError) as err:
            raise Refused(400, "bad_path", f"{guest}: {err.strerror}")
        return Reply(200, json={"path": guest, "bytes": len(request.body)})

    def _op_ReadTar(self, request: RecordedRequest) -> Reply:
        guest, host = self._query_path(request)
        if not os.path.lexists(host):
            raise Refused(404, "not_found", f"{guest} does not exist")
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tar:
            if host.is_dir():
                for path in _walk(host):
                    tar.add(path, arcname=os.path.relpath(path, host), recursive=False)
            else:
                tar.add(host, arcname=host.name, recursive=False)
        return Reply(200, buf.getvalue(), content_type="application/x-tar")

    def _op_WriteTar(self, request: RecordedRequest) -> Reply:
        guest, host = self._query_path(request)
        self._writable(request)
        try:
            host.mkdir(parents=True, exist_ok=True)
        except (FileExistsError, NotADirectoryError):
            raise Refused(400, "not_a_directory", f"{guest} is not a directory")
        try:
            with tarfile.open(fileobj=io.BytesIO(request.body), mode="r:*") as tar:
                members = tar.getmembers()
                tar.extractall(host, filter="tar")
        except (tarfile.TarError, OSError) as err:
            raise Refused(400, "bad_archive", f"the archive cannot be unpacked under {guest}: {err}")
        return Reply(200, json={"path": guest, "members": len(members)})


def _walk(top: Path):
    """Every entry under ``top``, sorted, depth first, links not followed."""
    for entry in sorted(os.scandir(top), key=lambda e: e.name):
        yield entry.path
        if entry.is_dir(follow_symlinks=False):
            yield from _walk(Path(entry.path))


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


# ---------------------------------------------------------------------------
# One daemon per VM of the fake control plane
# ---------------------------------------------------------------------------


class GuestFleet:
    """The daemons behind the fake control plane's VMs.

    `endpoint_for` is the service model's endpoint hook: the first time a VM
    needs an endpoint, a daemon is started for it. A launched VM's daemon
    takes its agent token, launch environment and identity material from the
    runHookPayload; without an agent token there it never bootstraps. A
    seeded VM (`ServiceModel.add_vm`) gets a daemon with a fresh token, as if
    its launch had happened earlier.
    """

    def __init__(self, tls_context: Optional[ssl.SSLContext], model: Any, base_dir: Optional[Path] = None) -> None:
        self.tls_context = tls_context
        self.model = model
        self._own_base = base_dir is None
        self.base_dir = Path(base_dir or tempfile.mkdtemp(prefix="quorvel-guests-"))
        self._lock = threading.Lock()
        self._daemons: dict = {}
        self._configurators: list = []

    def configure(self, fn: Callable[[FakeDaemon], None]) -> None:
        """Run ``fn(daemon)`` on every daemon started from now on (until reset)."""
        with self._lock:
            self._configurators.append(fn)

    def endpoint_for(self, vm: Any) -> str:
        launch = getattr(vm, "launch", None) or {}
        payload: dict = {}
        raw = launch.get("runHookPayload")
        if isinstance(raw, str):
            try:
                parsed = _json.loads(raw)
                payload = parsed if isinstance(parsed, dict) else {}
            except ValueError:
                payload = {}
        token = payload.get("agent_token") if isinstance(payload.get("agent_token"), str) else None
        env = payload.get("env") if isinstance(payload.get("env"), dict) else {}
        root = Path(tempfile.mkdtemp(prefix=vm.zarizov_id + "-", dir=self.base_dir))
        daemon = FakeDaemon(
            self.tls_context,
            root=root,
            agent_token=token if launch else None,
            proxy=ProxyAuthority(self.model, vm.zarizov_id, getattr(self.model, "guest_port", DEFAULT_GUEST_PORT)),
            launch_env={k: v for k, v in env.items() if isinstance(v, str)},
            name=f"rozovu-{vm.zarizov_id}",
        )
        daemon.vm = vm
        daemon.run_hook_payload = payload
        daemon.identity_seed = payload.get("identity_seed")
        daemon.identity_host_public_key = payload.get("identity_host_public_key")
        if launch and token is None:
            daemon.bootstrapped = False  # the run hook never delivered a token
        else:
            daemon.hooks.append({"hook": "run", "fired_at": int(time.time()), "handler": None})
        with self._lock:
            configurators = list(self._configurators)
        for fn in configurators:
            fn(daemon)
        daemon.start()
        with self._lock:
            old = self._daemons.pop(vm.zarizov_id, None)
            self._daemons[vm.zarizov_id] = daemon
        if old is not None:
            old.stop()
        return daemon.endpoint

    def for_vm(self, vm_or_id: Any) -> FakeDaemon:
        key = getattr(vm_or_id, "zarizov_id", vm_or_id)
        with self._lock:
            daemon = self._daemons.get(key)
        if daemon is None:
            raise AssertionError(f"no daemon serves {key}; known: {sorted(self._daemons)}")
        return daemon

    @property
    def daemons(self) -> list:
        with self._lock:
            return list(self._daemons.values())

    @property
    def last(self) -> FakeDaemon:
        daemons = self.daemons
        if not daemons:
            raise AssertionError("no VM has a daemon yet")
        return daemons[-1]

    def errors(self) -> list:
        return [f"{d.name}: {e}" for d in self.daemons for e in d.errors]

    def reset(self) -> None:
        """Stop every daemon (killing its processes) and forget configurators."""
        with self._lock:
            daemons = list(self._daemons.values())
            self._daemons.clear()
            self._configurators.clear()
        for daemon in daemons:
            daemon.stop()
            shutil.rmtree(daemon.root, ignore_errors=True)

    def stop(self) -> None:
        self.reset()
        if self._own_base:
            shutil.rmtree(self.base_dir, ignore_errors=True)
