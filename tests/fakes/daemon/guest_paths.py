"""The guest's file system as a directory of the host.

    guest "/"           ->  daemon.root
    guest "/workspace"  ->  daemon.root / "workspace"   (default cwd)
    guest "/tmp"        ->  daemon.root / "tmp"
    guest "/root"       ->  daemon.root / "root"        (HOME of every exec)
"""

from __future__ import annotations

import os
import re
from collections import deque
from pathlib import Path

from .api import Area, Refused

GUEST_MOUNTS = ("/workspace", "/tmp", "/root")


class GuestPaths(Area):
    """Guest paths resolved under ``root``, and guest paths in command lines
    and output translated to and from host paths (``translate_paths``)."""

    def _make_guest_root(self, given: Path) -> None:
        """Set ``root`` (``given``, resolved) and create the guest's mounts under it."""
        self.root = Path(os.path.realpath(given))
        for mount in GUEST_MOUNTS:
            (self.root / mount.lstrip("/")).mkdir(parents=True, exist_ok=True)
        os.chmod(self.root / "tmp", 0o1777)
        self._host_roots = sorted({str(given), str(self.root)}, key=len, reverse=True)
        self._guest_re = re.compile(
            r"(?<![\w.~/-])(?P<prefix>" + "|".join(re.escape(m) for m in GUEST_MOUNTS) + r")(?![\w.~-])"
            r"(?P<rest>/[^\s'\"`;|&<>(){}$\\:,=]*)?"
        )
        roots = b"|".join(re.escape(r.encode()) for r in self._host_roots)
        self._host_re = re.compile(b"(?:" + roots + rb")(?![\w.~-])")

    def _configure(self) -> None:
        self.translate_paths = True
        super()._configure()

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
