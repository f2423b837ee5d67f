"""Execs: start (with the plan of argv, cwd, environment and user), the
exec record, acknowledgment, kill, stdin and the process listing."""

from __future__ import annotations

import base64
import binascii
import grp
import os
import pwd
import shutil
import signal as _signal
import time
from typing import Any, Optional

from ..server import RecordedRequest, Reply
from .api import Area, Refused, json_body
from .process import Exec


class ExecRoutes(Area):
    """Serves ExecStart, ExecGet, ExecAck, ExecKill, ExecStdin and Procs; the
    exec's output stream is `ExecStreamRoutes`."""

    def _configure(self) -> None:
        self.output_buffer_bytes = 1 << 20
        self.max_output_bytes = 8 << 20
        self.linger_seconds = 2.0
        self.term_grace_seconds = 2.0
        self.kill_signal = _signal.SIGKILL
        self.honour_exec_deadlines = True  # False: timeout_sec is accepted and then ignored
        self.switch_users = False  # run as the requested / default user (needs root)
        self.poweroff_capable = False
        self.powered_off = False
        self.default_user: Optional[tuple] = None  # (uid, gid): the capability header is sent
        self.image_env: dict = {}
        # (body, argv, guest cwd, env) -> (argv, host cwd, env, run_as): how an
        # exec is really started, when a mode of the daemon replaces it.
        self.exec_planner: Optional[Any] = None
        super()._configure()

    # -- start -------------------------------------------------------------

    def _op_ExecStart(self, request: RecordedRequest) -> Reply:
        body = json_body(request)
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
        if self.exec_planner is not None:
            return self.exec_planner(body, argv, cwd_guest, {**self.launch_env, **env_in})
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

    # -- control -----------------------------------------------------------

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
        body = json_body(request)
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
