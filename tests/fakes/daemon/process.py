"""One exec: a real child process in its own process group, its output log
(one offset space for stdout and stderr, oldest bytes evicted), its capture
for the exec record, its stdin and its outcome."""

from __future__ import annotations

import os
import signal as _signal
import subprocess
import threading
import time
from collections import deque
from typing import TYPE_CHECKING, Callable, Optional

from .api import Refused

if TYPE_CHECKING:
    from .core import FakeDaemon

PIPE_READ = 16384  # one pipe read is one output event
EXEC_PHASES = ("running", "exited", "acked")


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
