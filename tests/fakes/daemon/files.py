"""Files: one file (GET and PUT /v1/fs/file) and a tree as a tar archive
(GET and PUT /v1/fs/tar), at guest paths given as ?path=."""

from __future__ import annotations

import os
import re
import shutil
import tarfile
import tempfile
from pathlib import Path

from ..server import RecordedRequest, Reply
from .api import Area, Refused
from .transfer import FileReply


class FileRoutes(Area):
    """Serves ReadFile, WriteFile, ReadTar and WriteTar."""

    def _configure(self) -> None:
        self.max_upload_bytes = 512 << 20
        super()._configure()

    def _query_path(self, request: RecordedRequest) -> tuple:
        guest = request.query_params.get("path")
        if not guest:
            raise Refused(400, "bad_path", "the query needs path=")
        return guest, self.host_path(guest)

    def _writable(self, request: RecordedRequest) -> None:
        if self.request_body_length(request) > self.max_upload_bytes:
            raise Refused(413, "too_large", f"the body exceeds {self.max_upload_bytes} bytes")
        if self.under_pressure():
            raise Refused(507, "insufficient_storage", "the disk is under its free-space reserve")

    def _op_ReadFile(self, request: RecordedRequest) -> Reply:
        guest, host = self._query_path(request)
        if host.is_dir():
            raise Refused(400, "is_a_directory", f"{guest} is a directory")
        params = request.query_params
        ranged = "start_line" in params or "end_line" in params
        try:
            if not ranged:
                return FileReply(host)
            data = host.read_bytes()
        except (FileNotFoundError, NotADirectoryError):
            raise Refused(404, "not_found", f"{guest} does not exist")
        except OSError as err:
            raise Refused(400, "unreadable", f"{guest}: {err.strerror}")
        if ranged:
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
            with os.fdopen(fd, "wb") as fh, self.request_body_file(request) as body:
                shutil.copyfileobj(body, fh, 1 << 20)
            os.chmod(tmp, int(mode, 8) if mode else (existing if existing is not None else 0o644))
            os.replace(tmp, host)
        except (NotADirectoryError, FileExistsError) as err:
            raise Refused(400, "bad_path", f"{guest}: {err.strerror}")
        return Reply(200, json={"path": guest, "bytes": self.request_body_length(request)})

    def _op_ReadTar(self, request: RecordedRequest) -> Reply:
        guest, host = self._query_path(request)
        if not os.path.lexists(host):
            raise Refused(404, "not_found", f"{guest} does not exist")
        fd, packed = tempfile.mkstemp(dir=self.spool_dir, prefix="tar-")
        with os.fdopen(fd, "wb") as fh, tarfile.open(fileobj=fh, mode="w", format=tarfile.GNU_FORMAT) as tar:
            if host.is_dir():
                for path in _walk(host):
                    tar.add(path, arcname=os.path.relpath(path, host), recursive=False)
            else:
                tar.add(host, arcname=host.name, recursive=False)
        return FileReply(Path(packed), content_type="application/x-tar")

    def _op_WriteTar(self, request: RecordedRequest) -> Reply:
        guest, host = self._query_path(request)
        self._writable(request)
        try:
            host.mkdir(parents=True, exist_ok=True)
        except (FileExistsError, NotADirectoryError):
            raise Refused(400, "not_a_directory", f"{guest} is not a directory")
        try:
            with self.request_body_file(request) as body, tarfile.open(fileobj=body, mode="r:*") as tar:
                members = tar.getmembers()
                _unpack_safely(tar, host)
        except (tarfile.TarError, OSError) as err:
            raise Refused(400, "bad_archive", f"the archive cannot be unpacked under {guest}: {err}")
        return Reply(200, json={"path": guest, "members": len(members)})


def _unpack_safely(tar: tarfile.TarFile, host: Path) -> None:
    """Unpacks under `host` with tarfile's "tar" filter. Pythons without
    extraction filters (before 3.11.4; Debian 12 ships 3.11.2) get the same
    refusals checked first: a name or a link that leads outside `host`, or a
    link to an absolute path, raises tarfile.TarError and nothing is written."""
    if hasattr(tarfile, "tar_filter"):
        tar.extractall(host, filter="tar")
        return
    root = os.path.realpath(host)

    def inside(path: str) -> bool:
        return os.path.commonpath([root, os.path.realpath(path)]) == root

    for member in tar.getmembers():
        name = os.path.join(root, member.name.lstrip("/"))
        if not inside(name):
            raise tarfile.TarError(f"{member.name!r} would be written outside the destination")
        if member.issym() or member.islnk():
            if os.path.isabs(member.linkname):
                raise tarfile.TarError(f"{member.name!r} links to the absolute path {member.linkname!r}")
            start = os.path.dirname(name) if member.issym() else root
            if not inside(os.path.join(start, member.linkname)):
                raise tarfile.TarError(f"{member.name!r} links outside the destination")
    tar.extractall(host)


def _walk(top: Path):
    """Every entry under ``top``, sorted, depth first, links not followed."""
    for entry in sorted(os.scandir(top), key=lambda e: e.name):
        yield entry.path
        if entry.is_dir(follow_symlinks=False):
            yield from _walk(Path(entry.path))
