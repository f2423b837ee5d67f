"""Session.sync_dir against the fake guest daemon: the first and later
passes, removals, a hostile manifest in the guest, kind changes, the names
that never travel, the archive budget, and two passes on one session."""
import asyncio
import hashlib
import json
import os
import shutil
import threading
import time

import pytest

import quorvel
from quorvel import Session

MANIFEST = ".quorvel-sync-manifest.json"


def direct(daemon):
    return Session.direct(daemon.endpoint, daemon.agent_token)


def make_tree(root, spec):
    """spec: {relative path: bytes (a file), None (a directory) or ("link", target)}."""
    root.mkdir(parents=True, exist_ok=True)
    for rel, what in spec.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if what is None:
            path.mkdir(exist_ok=True)
        elif isinstance(what, tuple):
            os.symlink(what[1], path)
        else:
            path.write_bytes(what)


def tree_of(root, *, skip=(MANIFEST,)):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in list(dirnames):
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                out[rel] = ("link", os.readlink(full))
                dirnames.remove(name)
            else:
                out[rel] = None
        for name in filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if rel in skip:
                continue
            out[rel] = ("link", os.readlink(full)) if os.path.islink(full) else open(full, "rb").read()
    return out


def ops(daemon):
    return [r.operation for r in daemon.requests if r.operation != "Health"]


def guest_manifest(daemon):
    return json.loads((daemon.workspace / MANIFEST).read_bytes())


# ---- Passes ------------------------------------------------------------------------------------


def test_a_first_pass_sends_everything_and_a_second_only_reads_the_manifest(daemon, tmp_path):
    local = tmp_path / "local"
    spec = {"a.txt": b"A", "src": None, "src/b.rs": b"fn main() {}", "link": ("link", "src/b.rs"), "empty": None}
    make_tree(local, spec)
    s = direct(daemon)
    first = s.sync_dir(local)
    assert (first.full, first.unchanged, first.uploaded_members, first.deleted, first.refused_deletions) == (
        True, False, 5, 0, 0)
    assert first.uploaded_bytes > 0
    assert tree_of(daemon.workspace) == spec
    assert guest_manifest(daemon) == {
        "version": 1,
        "files": {"a.txt": hashlib.sha256(b"A").hexdigest(), "src/b.rs": hashlib.sha256(b"fn main() {}").hexdigest()},
        "symlinks": {"link": "src/b.rs"},
        "dirs": ["empty", "src"],
    }
    raw = (daemon.workspace / MANIFEST).read_bytes()
    assert raw.startswith(b'{"version":1,"files":{"a.txt":') and b" " not in raw
    assert ops(daemon) == ["ReadFile", "WriteTar", "WriteFile"]

    daemon.clear_requests()
    second = s.sync_dir(str(local))
    assert (second.full, second.unchanged, second.uploaded_members, second.uploaded_bytes, second.deleted) == (
        False, True, 0, 0, 0)
    assert ops(daemon) == ["ReadFile"]
    assert repr(second) == (
        "SyncReport(uploaded_members=0, uploaded_bytes=0, deleted=0, full=False, unchanged=True)")


def test_only_changes_travel_and_local_deletions_are_removed(daemon, tmp_path):
    local = tmp_path / "local"
    make_tree(local, {"keep.txt": b"k", "edit.txt": b"v1", "gone.txt": b"g", "olddir": None, "olddir/x": b"x"})
    s = direct(daemon)
    s.sync_dir(local)
    (local / "edit.txt").write_bytes(b"v2")
    os.remove(local / "gone.txt")
    os.remove(local / "olddir" / "x")
    os.rmdir(local / "olddir")
    daemon.clear_requests()
    report = s.sync_dir(local)
    assert (report.full, report.uploaded_members, report.deleted, report.refused_deletions) == (False, 1, 3, 0)
    assert tree_of(daemon.workspace) == {"keep.txt": b"k", "edit.txt": b"v2"}
    # One archive, then one removal run, then the manifest.
    assert [op for op in ops(daemon) if op != "ExecGet"] == ["ReadFile", "WriteTar", "ExecStart", "ExecAck", "WriteFile"]
    # A deletion alone sends no archive.
    os.remove(local / "keep.txt")
    daemon.clear_requests()
    only = s.sync_dir(local)
    assert (only.uploaded_bytes, only.uploaded_members, only.deleted) == (0, 0, 1)
    assert "WriteTar" not in ops(daemon)
    assert tree_of(daemon.workspace) == {"edit.txt": b"v2"}
    assert "keep.txt" not in guest_manifest(daemon)["files"]


def test_full_ignores_the_guest_manifest_and_removes_nothing(daemon, tmp_path):
    local = tmp_path / "local"
    make_tree(local, {"a": b"1", "b": b"2"})
    s = direct(daemon)
    s.sync_dir(local)
    os.remove(local / "b")
    daemon.clear_requests()
    report = s.sync_dir(local, full=True)
    assert (report.full, report.uploaded_members, report.deleted) == (True, 1, 0)
    assert "ReadFile" not in ops(daemon)
    assert (daemon.workspace / "b").exists()
    assert set(guest_manifest(daemon)["files"]) == {"a"}


@pytest.mark.parametrize("damaged", [b"not json", b'{"version":1}', b"[1,{},{}]", b""])
def test_a_damaged_manifest_costs_a_full_pass(daemon, tmp_path, damaged):
    local = tmp_path / "local"
    make_tree(local, {"a": b"1"})
    (daemon.workspace / MANIFEST).write_bytes(damaged)
    report = direct(daemon).sync_dir(local)
    assert (report.full, report.uploaded_members) == (True, 1)


def test_the_array_form_of_a_manifest_is_read(daemon, tmp_path):
    local = tmp_path / "local"
    make_tree(local, {"a": b"1"})
    (daemon.workspace / "a").write_bytes(b"1")
    (daemon.workspace / MANIFEST).write_text(json.dumps([1, {"a": hashlib.sha256(b"1").hexdigest()}, {}, []]))
    report = direct(daemon).sync_dir(local)
    assert (report.full, report.unchanged) == (False, True)


def test_names_that_never_travel_and_special_files_are_left_out(daemon, tmp_path):
    local = tmp_path / "local"
    make_tree(local, {"src/main.py": b"m", "node_modules/x/index.js": b"j", ".git/config": b"c",
                      "deep/target": b"t", "deep/.venv/bin/python": b"p", "deep/keep": b"k"})
    os.mkfifo(local / "fifo")
    report = direct(daemon).sync_dir(local)
    assert report.uploaded_members == 4  # src, src/main.py, deep, deep/keep
    assert tree_of(daemon.workspace) == {"src": None, "src/main.py": b"m", "deep": None, "deep/keep": b"k"}


NOT_UTF8 = "it is not UTF-8, and the guest's manifest records paths as UTF-8 text"
BACKSLASH = "it holds a backslash, which the removal in the guest refuses"
OWN_NAME = "it is the name of the manifest every pass writes in the guest's /workspace"


@pytest.mark.parametrize("made, refused, shown, why", [
    (b"\xff.txt", b"\xff.txt", r"\xff.txt", NOT_UTF8),
    (b"sub/d\xfe/inner", b"sub/d\xfe", r"sub/d\xfe", NOT_UTF8),
    (b"\\", b"\\", r"\\", BACKSLASH),
    (b"a\\b", b"a\\b", r"a\\b", BACKSLASH),
    (b"sub/x\\", b"sub/x\\", r"sub/x\\", BACKSLASH),
    (MANIFEST.encode(), MANIFEST.encode(), MANIFEST, OWN_NAME),
    (MANIFEST.encode() + b"/inner", MANIFEST.encode(), MANIFEST, OWN_NAME),
], ids=["latin-1", "directory", "backslash", "inner-backslash", "trailing-backslash", "manifest-name",
        "manifest-name-directory"])
def test_a_name_sync_could_send_but_never_remove_is_refused_before_anything_is_written(
        daemon, tmp_path, made, refused, shown, why):
    # Such a name went up and never came down: the manifest recorded another
    # name (so every pass sent it again and removed a name that never was),
    # the removal refused it, or the manifest itself was written over it;
    # either way a local deletion never reached the guest.
    local = tmp_path / "local"
    make_tree(local, {"ok.txt": b"fine", "sub": None})
    bad = os.path.join(os.fsencode(local), made)
    os.makedirs(os.path.dirname(bad), exist_ok=True)
    with open(bad, "wb") as fh:
        fh.write(b"x")
    s = direct(daemon)
    with pytest.raises(quorvel.InvalidArgError) as raised:
        s.sync_dir(local)
    assert str(raised.value) == (
        f'the tree holds "{local}/{shown}", whose name sync could send but never remove from the guest: {why}. '
        "Rename it, or move it out of the tree")
    assert ops(daemon) == ["ReadFile"]
    assert os.listdir(daemon.workspace) == []
    # Renamed, it travels, a pass without a change is unchanged, and its
    # deletion reaches the guest.
    os.rename(os.path.join(os.fsencode(local), refused), local / "sub" / "renamed")
    assert s.sync_dir(local).full
    assert s.sync_dir(local).unchanged
    (shutil.rmtree if (local / "sub" / "renamed").is_dir() else os.remove)(local / "sub" / "renamed")
    assert s.sync_dir(local).deleted >= 1
    assert tree_of(daemon.workspace) == tree_of(local) == {"ok.txt": b"fine", "sub": None}


# ---- The guest's manifest is not trusted -------------------------------------------------------


def test_a_hostile_manifest_removes_nothing_outside_the_workspace(daemon, tmp_path):
    local = tmp_path / "local"
    make_tree(local, {"keep": b"k"})
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim").write_bytes(b"precious")
    os.symlink(outside, daemon.workspace / "x")  # planted in the guest
    (daemon.workspace / "keep").write_bytes(b"k")
    (daemon.workspace / "stale").write_bytes(b"s")
    hostile = {"version": 1, "symlinks": {}, "dirs": [],
               "files": {name: "0" * 64 for name in
                         ["/etc/passwd", "../x", "a//b", "a\\b", ".", "x/victim", "stale",
                          "keep"]}}
    hostile["files"]["keep"] = hashlib.sha256(b"k").hexdigest()
    (daemon.workspace / MANIFEST).write_text(json.dumps(hostile))
    report = direct(daemon).sync_dir(local)
    assert (report.refused_deletions, report.deleted, report.uploaded_members) == (6, 1, 0)
    assert (outside / "victim").read_bytes() == b"precious"
    assert os.path.exists("/etc/passwd")
    assert not (daemon.workspace / "stale").exists()
    assert set(guest_manifest(daemon)["files"]) == {"keep"}
    # The next pass has nothing left to order.
    again = direct(daemon).sync_dir(local)
    assert (again.unchanged, again.refused_deletions) == (True, 0)


# ---- Kind changes ------------------------------------------------------------------------------


def test_paths_whose_kind_changed_converge_in_one_pass(daemon, tmp_path):
    local = tmp_path / "local"
    make_tree(local, {"f2d": b"was a file", "d2f": None, "d2f/inner": b"i", "l2d": ("link", "elsewhere"),
                      "d2l": None, "d2l/inner": b"j", "same": b"s"})
    s = direct(daemon)
    s.sync_dir(local)
    os.remove(local / "f2d")
    make_tree(local, {"f2d": None, "f2d/child": b"c"})
    os.remove(local / "d2f" / "inner")
    os.rmdir(local / "d2f")
    (local / "d2f").write_bytes(b"now a file")
    os.remove(local / "l2d")
    make_tree(local, {"l2d": None, "l2d/y": b"y"})
    os.remove(local / "d2l" / "inner")
    os.rmdir(local / "d2l")
    os.symlink("same", local / "d2l")
    report = s.sync_dir(local)
    assert report.refused_deletions == 0
    assert tree_of(daemon.workspace) == tree_of(local)
    again = s.sync_dir(local)
    assert again.unchanged


# ---- Budgets and arguments ---------------------------------------------------------------------


def test_an_archive_over_the_body_limit_is_refused_before_any_upload(daemon, tmp_path):
    local = tmp_path / "local"
    local.mkdir()
    with open(local / "big.bin", "wb") as fh:
        fh.truncate(512 << 20)  # exactly the byte budget: the scan passes, the archive's headers do not
    with pytest.raises(quorvel.InvalidArgError) as raised:
        direct(daemon).sync_dir(local)
    assert str(raised.value).startswith("the sync archive is ")
    assert "over the daemon's 536870912-byte body limit; nothing was sent" in str(raised.value)
    assert ops(daemon) == ["ReadFile"]


def test_a_tree_over_the_byte_budget_is_refused_at_the_crossing_file(daemon, tmp_path):
    local = tmp_path / "local"
    local.mkdir()
    with open(local / "a.bin", "wb") as fh:
        fh.truncate(512 << 20)
    (local / "b.bin").write_bytes(b"x")
    with pytest.raises(quorvel.InvalidArgError) as raised:
        direct(daemon).sync_dir(local)
    crossing = str(local / "b.bin") if os.listdir(local).index("b.bin") > os.listdir(local).index("a.bin") \
        else str(local / "a.bin")
    assert str(raised.value) == (
        f"the tree exceeds the 512 MiB upload budget at {crossing}: the daemon refuses larger bodies. Move build "
        'output aside, or run against a smaller directory ([".git", "target", "node_modules", ".venv"] are already '
        "skipped)")
    assert ops(daemon) == ["ReadFile"]


@pytest.mark.parametrize("bad", [-1.0, float("nan"), float("inf")])
def test_a_bad_delete_timeout_sends_nothing(daemon, tmp_path, bad):
    with pytest.raises(quorvel.InvalidArgError):
        direct(daemon).sync_dir(tmp_path, delete_timeout=bad)
    assert ops(daemon) == []


def test_two_passes_on_one_session_queue(daemon, tmp_path):
    local = tmp_path / "local"
    make_tree(local, {f"f{i}": bytes([i]) * 1000 for i in range(50)})
    s = direct(daemon)

    async def main():
        return await asyncio.gather(s.sync_dir_async(local), s.sync_dir_async(local))

    first, second = asyncio.run(main())
    assert sorted([first.full, second.full]) == [False, True]
    assert sorted([first.unchanged, second.unchanged]) == [False, True]
    assert ops(daemon) == ["ReadFile", "WriteTar", "WriteFile", "ReadFile"]


def test_a_link_pointed_elsewhere_and_a_file_edited_in_place_converge(daemon, tmp_path):
    local = tmp_path / "local"
    make_tree(local, {"t1": b"1", "t2": b"2", "link": ("link", "t1"), "f": b"old"})
    s = direct(daemon)
    s.sync_dir(local)
    os.remove(local / "link")
    os.symlink("t2", local / "link")
    (local / "f").write_bytes(b"new and longer")
    report = s.sync_dir(local)
    assert report.uploaded_members == 2
    assert tree_of(daemon.workspace) == tree_of(local)


# ---- Digests remembered between passes ---------------------------------------------------------


def _edit_keeping_size_and_times(local):
    before = os.stat(local / "f")
    (local / "f").write_bytes(b"NEW")
    os.utime(local / "f", ns=(before.st_atime_ns, before.st_mtime_ns))


def _damage_the_caches(local):
    _edit_keeping_size_and_times(local)
    for cache in (local.parent / "state" / "sync-stats").iterdir():
        cache.write_bytes(b"\0" * 100)


def _remove_the_caches(local):
    _edit_keeping_size_and_times(local)
    for cache in (local.parent / "state" / "sync-stats").iterdir():
        cache.unlink()


@pytest.mark.parametrize("change", [_edit_keeping_size_and_times, _damage_the_caches, _remove_the_caches])
def test_the_next_pass_sends_a_file_edited_whatever_became_of_the_remembered_digests(
        daemon, tmp_path, monkeypatch, change):
    monkeypatch.setenv("QUORVEL_STATE_DIR", str(tmp_path / "state"))
    local = tmp_path / "local"
    make_tree(local, {"f": b"old", "g": b"same"})
    s = direct(daemon)
    s.sync_dir(local)
    assert len(list((tmp_path / "state" / "sync-stats").iterdir())) == 1
    change(local)
    report = s.sync_dir(local)
    assert (report.unchanged, report.uploaded_members) == (False, 1)
    assert tree_of(daemon.workspace) == tree_of(local)
    assert guest_manifest(daemon)["files"]["f"] == hashlib.sha256(b"NEW").hexdigest()


def test_remembered_digests_with_the_guest_manifest_gone_cost_a_full_pass(daemon, tmp_path, monkeypatch):
    monkeypatch.setenv("QUORVEL_STATE_DIR", str(tmp_path / "state"))
    local = tmp_path / "local"
    spec = {"f": b"one", "d": None, "d/g": b"two", "l": ("link", "f")}
    make_tree(local, spec)
    s = direct(daemon)
    s.sync_dir(local)
    (daemon.workspace / MANIFEST).unlink()
    (daemon.workspace / "d" / "g").write_bytes(b"tampered")
    report = s.sync_dir(local)
    assert (report.full, report.uploaded_members) == (True, 4)
    assert tree_of(daemon.workspace) == spec
    assert guest_manifest(daemon)["files"] == {"f": hashlib.sha256(b"one").hexdigest(),
                                               "d/g": hashlib.sha256(b"two").hexdigest()}


def test_the_manifest_names_the_bytes_that_landed_while_a_file_is_rewritten_during_passes(daemon, tmp_path):
    # A file rewritten in place (same size) over and over while passes run:
    # the scan and the packing read it at different moments, so the digest
    # the scan took is often not that of the bytes sent. The guest's manifest
    # must name the bytes the guest holds, or the next pass would skip a file
    # that differs.
    local = tmp_path / "local"
    make_tree(local, {f"quiet/{i}": b"%d" % i for i in range(40)})
    size = 1 << 20
    hot = local / "hot"
    hot.write_bytes(b"a" * size)
    s = direct(daemon)
    s.sync_dir(local)
    stop = threading.Event()

    def rewrite():
        fd = os.open(hot, os.O_WRONLY)
        try:
            fill = [b"b" * size, b"c" * size]
            n = 0
            while not stop.is_set():
                os.pwrite(fd, fill[n % 2], 0)
                n += 1
        finally:
            os.close(fd)

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        for _ in range(6):
            s.sync_dir(local)
            landed = (daemon.workspace / "hot").read_bytes()
            assert guest_manifest(daemon)["files"]["hot"] == hashlib.sha256(landed).hexdigest()
    finally:
        stop.set()
        writer.join()


def test_an_archive_sent_again_records_the_bytes_of_the_packing_that_landed(daemon, tmp_path):
    # The daemon reads the archive whole and closes the connection without a
    # word: the request goes again on a new one, and the archive is packed
    # again. A file rewritten at the same size in between lands as it is now,
    # and the manifest must name those bytes, not those packed first.
    from fakes.server import Reply

    local = tmp_path / "local"
    make_tree(local, {"a.txt": b"first", "b.txt": b"b", "sub/c.txt": b"c"})
    s = direct(daemon)

    def rewritten_then_dropped(request):
        (local / "a.txt").write_bytes(b"secnd")
        return Reply(None, drop="close")

    daemon.reply_with("WriteTar", rewritten_then_dropped, times=1)
    report = s.sync_dir(str(local))
    assert (report.full, report.uploaded_members) == (True, 4)
    assert len(daemon.requests_for("WriteTar")) == 2
    assert (daemon.workspace / "a.txt").read_bytes() == b"secnd"
    assert guest_manifest(daemon)["files"] == {
        "a.txt": hashlib.sha256(b"secnd").hexdigest(), "b.txt": hashlib.sha256(b"b").hexdigest(),
        "sub/c.txt": hashlib.sha256(b"c").hexdigest()}


def test_a_new_session_asks_for_the_default_user_once_and_only_in_a_pass_that_sends(daemon, tmp_path):
    # A pass that sends everything asks while it scans, the others when they
    # upload; a pass that finds nothing changed asks nothing but the old
    # manifest.
    local = tmp_path / "local"
    make_tree(local, {"a.txt": b"A", "src/b.rs": b"b"})
    time.sleep(0.2)  # past the file system clock's margin, so the next pass trusts what this one read
    direct(daemon).sync_dir(str(local))

    daemon.clear_requests()
    assert direct(daemon).sync_dir(str(local)).unchanged
    assert daemon.operations_seen() == ["ReadFile"]

    (local / "a.txt").write_bytes(b"AA")
    daemon.clear_requests()
    assert direct(daemon).sync_dir(str(local)).uploaded_members == 1
    seen = daemon.operations_seen()
    assert seen.count("Health") == 1 and seen.index("Health") < seen.index("WriteTar"), seen
    assert [op for op in seen if op != "Health"] == ["ReadFile", "WriteTar", "WriteFile"]

    daemon.clear_requests()
    assert direct(daemon).sync_dir(str(local), full=True).full
    seen = daemon.operations_seen()
    assert seen.count("Health") == 1 and seen.index("Health") < seen.index("WriteTar"), seen
    assert [op for op in seen if op != "Health"] == ["WriteTar", "WriteFile"]
