"""The fake control plane's image build: what the service checks in a build
artifact before its build can pass.

CreateZarizovImage fetches `codeArtifact.uri` from the fake S3 store, opens
it with `zipfile` (every CRC checked) and checks it as the real build would
fail on it: the daemon (`rozovu`, an aarch64 ELF with mode 0755), the entry
layout (the fixed order, no directory entries, the fixed time), the
Dockerfile's agreement with the create call (FROM pairs with
`baseImageArn`'s base, the daemon copied and started, `ROZOVU_PORT` equal to
`hooks.port`) and every COPY/ADD source present in the archive. The first
failed check is the build's failure reason.
"""

from __future__ import annotations

import fnmatch
import hashlib
import io
import shlex
import zipfile
from dataclasses import dataclass, field
from typing import Callable, Optional

# The registry reference each managed base pairs with.
MANAGED_BASE_REFS = {"al2023-1": "public.ecr.aws/amazonlinux/amazonlinux:2023-minimal"}
FIXED_TIME = (1980, 1, 1, 0, 0, 0)
DEFAULT_PORT = 9000
PROJECT_PAIRS = {
    "pyproject.toml": "uv.lock",
    "package.json": "package-lock.json",
    "Cargo.toml": "Cargo.lock",
}


@dataclass
class BuildOutcome:
    reason: Optional[str] = None  # None: the build passes
    image_env: dict = field(default_factory=dict)  # the Dockerfile's ENV
    daemon_sha256: Optional[str] = None

    @property
    def ok(self) -> bool:
        return self.reason is None


def elf_problem(data: bytes) -> Optional[str]:
    if len(data) < 20 or data[:4] != b"\x7fELF":
        return "not an ELF binary at all"
    machine = int.from_bytes(data[18:20], "little" if data[5] == 1 else "big")
    return None if machine == 0xB7 else f"ELF machine {machine:#x}, not aarch64 (0xb7)"


def _instructions(dockerfile: str) -> list:
    """(KEYWORD, rest) for each instruction, continuation lines joined."""
    out, pending = [], ""
    for raw in dockerfile.split("\n"):
        line = raw.rstrip("\r")
        if not pending and (not line.strip() or line.strip().startswith("#")):
            continue
        if line.rstrip().endswith("\\"):
            pending += line.rstrip()[:-1] + " "
            continue
        text = (pending + line).strip()
        pending = ""
        if text:
            word, _, rest = text.partition(" ")
            out.append((word.upper(), rest.strip()))
    return out


def _env_pairs(rest: str) -> dict:
    words = shlex.split(rest, posix=True) if rest else []
    if words and "=" not in words[0]:
        return {words[0]: " ".join(words[1:])}
    return dict(w.split("=", 1) for w in words if "=" in w)


def _sources(rest: str) -> Optional[list]:
    """The source words of a COPY/ADD (None for --from= or a heredoc)."""
    words = rest.split()
    if any(w.startswith("--from") for w in words) or any(w.startswith("<<") for w in words):
        return None
    words = [w for w in words if not w.startswith("--")]
    if words and words[0].startswith("["):
        return None  # the JSON form is not used by these builds
    return words[:-1]


def _present(source: str, names: list) -> bool:
    if source.startswith("./"):
        source = source[2:]
    if source in (".", ""):
        return bool(names)
    source = source.rstrip("/")
    for name in names:
        if fnmatch.fnmatchcase(name, source) or name.startswith(source + "/"):
            return True
        parts = name.split("/")
        for depth in range(1, len(parts)):
            if fnmatch.fnmatchcase("/".join(parts[:depth]), source):
                return True
    return False


def check_artifact(data: bytes, body: dict) -> BuildOutcome:
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
        bad = archive.testzip()
    except zipfile.BadZipFile as err:
        return BuildOutcome(f"the code artifact is not a readable zip archive: {err}")
    if bad is not None:
        return BuildOutcome(f"the code artifact's entry {bad} fails its CRC check")
    infos = archive.infolist()
    names = [i.filename for i in infos]
    for info in infos:
        if info.is_dir():
            return BuildOutcome(f"the code artifact holds a directory entry {info.filename}")
        if info.date_time != FIXED_TIME:
            return BuildOutcome(f"the code artifact's entry {info.filename} is not dated 1980-01-01 00:00")
    if names[:2] != ["Dockerfile", "rozovu"]:
        return BuildOutcome(f"the code artifact does not begin with Dockerfile and rozovu: {names[:2]}")
    rest = names[2:]
    if rest[:1] and rest[0] in PROJECT_PAIRS and rest[1:2] == [PROJECT_PAIRS[rest[0]]]:
        rest = rest[2:]
    if rest != sorted(rest, key=lambda n: n.encode()):
        return BuildOutcome("the code artifact's context entries are not in path order")

    daemon = archive.read("rozovu")
    problem = elf_problem(daemon)
    if problem:
        return BuildOutcome(f"rozovu is {problem}")
    mode = (archive.getinfo("rozovu").external_attr >> 16) & 0o777
    if mode != 0o755:
        return BuildOutcome(f"rozovu has mode {mode:o}, not 755")

    dockerfile = archive.read("Dockerfile").decode("utf-8", "replace")
    instructions = _instructions(dockerfile)
    base_name = (body.get("baseImageArn") or "").rsplit(":", 1)[-1]
    froms = [rest for word, rest in instructions if word == "FROM"]
    if not froms:
        return BuildOutcome("the Dockerfile has no FROM")
    reference = next((w for w in froms[0].split() if not w.startswith("--")), "")
    expected = MANAGED_BASE_REFS.get(base_name)
    if expected is None or not (reference == expected or reference.startswith(expected + "@sha256:")):
        return BuildOutcome(f"the Dockerfile's FROM {reference} does not pair with the base {base_name}")
    if ("COPY", "rozovu /rozovu") not in instructions:
        return BuildOutcome("the Dockerfile never copies rozovu to /rozovu")
    entrypoints = [rest for word, rest in instructions if word == "ENTRYPOINT"]
    if not entrypoints or entrypoints[-1].replace(" ", "") != "[]":
        return BuildOutcome("the Dockerfile's ENTRYPOINT is not []")
    cmds = [rest for word, rest in instructions if word == "CMD"]
    if not cmds or cmds[-1].replace(" ", "") != '["/rozovu"]':
        return BuildOutcome('the Dockerfile\'s CMD is not ["/rozovu"]')

    env: dict = {}
    for word, rest in instructions:
        if word == "ENV":
            env.update(_env_pairs(rest))
    port = (body.get("hooks") or {}).get("port", DEFAULT_PORT)
    if env.get("ROZOVU_PORT", str(DEFAULT_PORT)) != str(port):
        return BuildOutcome(f"ROZOVU_PORT {env.get('ROZOVU_PORT')} differs from hooks.port {port}")
    for word, rest in instructions:
        if word not in ("COPY", "ADD"):
            continue
        for source in _sources(rest) or []:
            if not _present(source, names):
                return BuildOutcome(f"COPY source {source} is not in the code artifact")
    return BuildOutcome(None, env, hashlib.sha256(daemon).hexdigest())


def build_from_artifact(fetch: Callable[[str], Optional[bytes]], body: dict) -> BuildOutcome:
    """The build's outcome for a CreateZarizovImage body: the artifact fetched
    through ``fetch(uri)`` (None: no such object) and checked."""
    uri = (body.get("codeArtifact") or {}).get("uri", "")
    data = fetch(uri)
    if data is None:
        return BuildOutcome(f"the code artifact {uri} does not exist")
    return check_artifact(data, body)
