"""Agent-VM mode of the fake guest daemon: the guest an agent image boots.

Every exec runs inside the guest's own file system (`jail_exec.py`): the
daemon's root holds /workspace, /tmp and an /etc with the image's passwd and
group rows (the user ``agent``, 1000:1000, home /workspace); the host's /usr
is bound read-only, and a per-VM directory with the fake ``claude`` and
``codex`` CLIs (`fakes/agent_cli.py`) lies over /usr/local/bin. An exec
really runs as the uid and gid it names (root when it names none), with
HOME, USER and LOGNAME from that passwd row, so a chown really chowns and
the environment file is sourced for real. Needs root.

    guests.configure(AgentVmMode.install)
    mode = AgentVmMode.of(guests.last)
    mode.script(lines=[{"text": "hello\\n"}], exit_code=3)
    mode.calls()   # what each CLI run recorded: argv, ids, cwd, env
"""

from __future__ import annotations

import json
import os
import shlex
import shutil
import sys
import tempfile
from pathlib import Path
from typing import Any, Optional

from .api import Refused

AGENT_UID = 1000
AGENT_GID = 1000
PASSWD = "root:x:0:0:root:/root:/bin/sh\nagent:x:1000:1000::/workspace:/bin/bash\n"
GROUP = "root:x:0:\nagent:x:1000:\n"
GUEST_PATH = "/usr/local/bin:/usr/bin:/bin"
CA_IN_GUEST = "/etc/ssl/quorvel-test-ca.pem"
CALLS_IN_GUEST = "/tmp/agent-cli.jsonl"
SCRIPT_IN_GUEST = "/etc/agent-cli.json"
HELPER = Path(__file__).with_name("jail_exec.py")
CLI_SOURCE = Path(__file__).resolve().parents[1] / "agent_cli.py"


def _passwd_rows() -> dict:
    rows = {}
    for line in PASSWD.splitlines():
        name, _, uid, gid, _, home, shell = line.split(":")
        rows[int(uid)] = {"name": name, "gid": int(gid), "home": home, "shell": shell}
    return rows


class AgentVmMode:
    def __init__(self, daemon: Any, ca_file: Optional[Path]) -> None:
        self.daemon = daemon
        self.root = Path(daemon.root)
        self.cli_dir = Path(tempfile.mkdtemp(prefix=self.root.name + "-cli-", dir=self.root.parent))
        os.chmod(self.cli_dir, 0o755)
        self._make_guest(ca_file)
        daemon.translate_paths = False
        daemon.exec_planner = self._plan
        daemon.agent_vm = self

    @classmethod
    def install(cls, daemon: Any, ca_file: Optional[Path] = None) -> "AgentVmMode":
        if os.geteuid() != 0:
            raise RuntimeError("the agent-VM mode of the fake daemon needs root")
        if ca_file is None:
            ca_file = Path(os.environ["SSL_CERT_FILE"]) if os.environ.get("SSL_CERT_FILE") else None
        return cls(daemon, ca_file)

    @staticmethod
    def of(daemon: Any) -> "AgentVmMode":
        return daemon.agent_vm

    # -- the guest ---------------------------------------------------------

    def _make_guest(self, ca_file: Optional[Path]) -> None:
        root = self.root
        os.chmod(root, 0o755)  # the guest's /, walked by every user
        for name in ("usr", "dev", "proc", "etc/ssl"):
            (root / name).mkdir(parents=True, exist_ok=True)
        for name in ("bin", "lib", "lib64", "sbin", "lib32", "libx32"):
            host = Path("/") / name
            if host.is_symlink() and not (root / name).exists():
                os.symlink(os.readlink(host), root / name)
        (root / "etc/passwd").write_text(PASSWD)
        (root / "etc/group").write_text(GROUP)
        if Path("/etc/ld.so.cache").exists():
            shutil.copyfile("/etc/ld.so.cache", root / "etc/ld.so.cache")
        if ca_file is not None:
            shutil.copyfile(ca_file, root / CA_IN_GUEST.lstrip("/"))
        os.chown(root / "workspace", AGENT_UID, AGENT_GID)
        for cli in ("claude", "codex"):
            shutil.copyfile(CLI_SOURCE, self.cli_dir / cli)
            os.chmod(self.cli_dir / cli, 0o755)
        self.script()

    def guest_file(self, guest_path: str) -> Path:
        return self.root / guest_path.lstrip("/")

    def script(self, **behaviour: Any) -> None:
        """What the fake CLIs do next: ``lines`` ([{"text", "stream", "delay"}]),
        ``exit_code``, ``sleep`` (seconds after the lines), ``background``
        (seconds a backgrounded child sleeps), ``call_bedrock`` (codex: call the
        configured provider; default True)."""
        self.guest_file(SCRIPT_IN_GUEST).write_text(json.dumps(behaviour))

    def fail_command(self, name: str, exit_code: int, stderr: str) -> None:
        """Puts a ``name`` that writes ``stderr`` and exits ``exit_code`` first on the guest's PATH."""
        script = self.cli_dir / name
        script.write_text(f"#!/bin/sh\nprintf '%s' {shlex.quote(stderr)} >&2\nexit {int(exit_code)}\n")
        os.chmod(script, 0o755)

    def calls(self) -> list:
        path = self.guest_file(CALLS_IN_GUEST)
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]

    # -- execs -------------------------------------------------------------

    def _plan(self, body: dict, argv: list, guest_cwd: str, guest_env: dict) -> tuple:
        uid = body.get("user")
        gid = body.get("group")
        if uid is not None and not isinstance(uid, int):
            raise Refused(400, "unknown_user", "this guest names users by id only")
        if gid is not None and not isinstance(gid, int):
            raise Refused(400, "unknown_group", "this guest names groups by id only")
        rows = _passwd_rows()
        uid = 0 if uid is None else uid
        row = rows.get(uid)
        if gid is None:
            gid = row["gid"] if row else uid
        env = {"PATH": GUEST_PATH, "LANG": "C.UTF-8", "SSL_CERT_FILE": CA_IN_GUEST}
        if row is not None:
            env.update({"HOME": row["home"], "USER": row["name"], "LOGNAME": row["name"]})
        env.update(guest_env)
        wrapped = [sys.executable, "-I", str(HELPER), str(self.root), guest_cwd, str(uid), str(gid),
                   str(self.cli_dir), "--", *argv]
        return wrapped, str(self.root), env, None
