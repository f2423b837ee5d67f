"""Files read into memory and hashed as they are read: the bytes and their
SHA-256 against Python's own digest, for sizes on either side of the read
pieces (a megabyte) and of the size from which the digest runs on a thread
of its own (4 MiB), for files that changed size after the caller saw it, and
for a file that cannot be read. The daemon provisioning reads (a caller's
binary, a cache entry) go through the same reading and are checked the same
way."""

from __future__ import annotations

import hashlib
import json
import os
import threading
from pathlib import Path

import pytest

import quorvel
from fakes.sigstore import synthetic_rozovu

hooks = pytest.importorskip("_quorvel_testhooks")

MIB = 1 << 20
SIZES = [0, 1, 65535, 65536, 65537, MIB - 1, MIB, MIB + 1, 4 * MIB - 1, 4 * MIB, 4 * MIB + 1, 5 * MIB + 12345]
NO_LIMIT = 1 << 40


def content(size: int) -> bytes:
    """`size` bytes no run of which repeats at a piece boundary."""
    block = hashlib.sha256(str(size).encode()).digest() * 2048 + bytes(range(251))
    return (block * (size // len(block) + 1))[:size]


def daemon(size: int) -> bytes:
    """An aarch64 ELF header and filler: a binary provisioning accepts."""
    return synthetic_rozovu(64) + content(size - 64)


def expect(data: bytes) -> dict:
    digest = hashlib.sha256(data).hexdigest()
    return {"size": str(len(data)), "sha256": digest, "sha256_of_bytes": digest}


@pytest.mark.parametrize("size", SIZES)
def test_digests_around_the_read_pieces(tmp_path, size):
    path = tmp_path / "f"
    data = content(size)
    path.write_bytes(data)
    assert hooks.read_hashed(str(path), size, NO_LIMIT) == expect(data)


@pytest.mark.parametrize("size", [65537, MIB + 1, 4 * MIB, 5 * MIB + 12345])
@pytest.mark.parametrize("seen", ["none", "half", "one less", "one more", "twice"])
def test_a_file_whose_size_changed_after_it_was_seen(tmp_path, size, seen):
    # The size the caller saw stands for a file that grew (seen smaller) or
    # shrank (seen larger) between its fstat and its read: the read goes to
    # the file's end either way and the digest is of what it read.
    path = tmp_path / "f"
    data = content(size)
    path.write_bytes(data)
    size_seen = {"none": 0, "half": size // 2, "one less": size - 1, "one more": size + 1, "twice": 2 * size}[seen]
    assert hooks.read_hashed(str(path), size_seen, NO_LIMIT) == expect(data)


@pytest.mark.parametrize("size, limit", [(MIB + 1, MIB), (5 * MIB, 4 * MIB + 1), (5 * MIB, 5 * MIB)])
def test_the_limit_ends_the_read(tmp_path, size, limit):
    path = tmp_path / "f"
    data = content(size)
    path.write_bytes(data)
    for size_seen in (0, size):
        assert hooks.read_hashed(str(path), size_seen, limit) == expect(data[:limit])


def test_a_file_changing_size_while_it_is_read(tmp_path):
    # Whatever the read meets, the digest is of the bytes it hands over.
    path = tmp_path / "f"
    data = content(8 * MIB)
    path.write_bytes(data)
    stop = threading.Event()

    def change():
        sizes = [MIB // 3, 6 * MIB, 8 * MIB + 7, 2 * MIB]
        i = 0
        while not stop.is_set():
            with open(path, "r+b") as f:
                f.truncate(sizes[i % len(sizes)])
                f.seek(0, os.SEEK_END)
                f.write(data[: MIB // 2])
            i += 1

    writer = threading.Thread(target=change)
    writer.start()
    try:
        for _ in range(30):
            got = hooks.read_hashed(str(path), 8 * MIB, NO_LIMIT)
            assert got["sha256"] == got["sha256_of_bytes"]
    finally:
        stop.set()
        writer.join()


def test_an_unreadable_file(tmp_path):
    # A directory opens, and its read fails.
    with pytest.raises(quorvel.ZarizovError, match=r"^read: Is a directory$"):
        hooks.read_hashed(str(tmp_path), 4096, NO_LIMIT)


@pytest.mark.parametrize("size", [64, MIB, MIB + 1, 4 * MIB - 1, 4 * MIB, 4 * MIB + 1])
def test_provisioning_digests_a_callers_binary_and_a_cache_entry(tmp_path, monkeypatch, size):
    for name in ("GITHUB_TOKEN", "QUORVEL_RELEASE_DIR", "QUORVEL_ROZOVU"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("QUORVEL_RELEASE_DIR", str(tmp_path / "no-releases"))  # a fetch would fail
    data = daemon(size)
    digest = hashlib.sha256(data).hexdigest()

    supplied = tmp_path / "rozovu"
    supplied.write_bytes(data)
    report = quorvel.provision_rozovu_report(binary=supplied)
    assert (report.source, report.sha256, report.data) == ("caller-supplied", digest, data)

    # A cache entry laid down as a fetch leaves one: it is used only when the
    # digest taken as the binary is read matches its record.
    entry = tmp_path / "state" / "rozovu" / "v1.1.1"
    entry.mkdir(parents=True, mode=0o700)
    (entry / "rozovu").write_bytes(data)
    (entry / "rozovu").chmod(0o755)
    record = entry / "rozovu.verified.json"
    record.write_text(json.dumps({"sha256": digest, "verification": "attestation", "version": "1.1.1"},
                                 separators=(",", ":")))
    record.chmod(0o600)
    report = quorvel.provision_rozovu_report(state_dir=tmp_path / "state")
    assert (report.source, report.sha256, report.data) == ("cache", digest, data)
