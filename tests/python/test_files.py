"""Session file calls against the fake guest daemon: upload_file,
upload_tar, download_file, download_tar and file_exists; the query each one
sends, the range refusals, transfers whose bodies stream (spooled, cut,
stalled), and the staged upload a non-root default user gets."""
import asyncio
import hashlib
import io
import os
import tarfile

import pytest

import quorvel
from quorvel import Region, Session

REGION = Region.us_east_1()


def direct(daemon):
    return Session.direct(daemon.endpoint, daemon.agent_token)


def tar_of(members):
    """A tar archive of (name, bytes) regular files."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


# ---- Queries -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "guest, encoded",
    [
        ("/workspace/a b.txt", "%2Fworkspace%2Fa%20b.txt"),
        ("/workspace/100%.txt", "%2Fworkspace%2F100%25.txt"),
        ("/workspace/a&b=c+d", "%2Fworkspace%2Fa%26b%3Dc%2Bd"),
        ("/workspace/é.txt", "%2Fworkspace%2F%C3%A9.txt"),
        ("/workspace/x-._~y", "%2Fworkspace%2Fx-._~y"),
    ],
)
def test_paths_are_percent_encoded_and_arrive_intact(daemon, guest, encoded):
    s = direct(daemon)
    s.upload_file(guest, b"payload")
    assert s.download_file(guest) == b"payload"
    assert s.file_exists(guest) is True
    for op in ("WriteFile", "ReadFile"):
        assert daemon.requests_for(op)[0].target == "/v1/fs/file?path=" + encoded
    assert (daemon.root / guest.lstrip("/")).read_bytes() == b"payload"


def test_mode_is_sent_only_when_given(daemon):
    s = direct(daemon)
    s.upload_file("/workspace/empty", b"", mode="0600")
    s.upload_file("/workspace/plain", b"x")
    writes = daemon.requests_for("WriteFile")
    assert [w.target for w in writes] == [
        "/v1/fs/file?path=%2Fworkspace%2Fempty&mode=0600",
        "/v1/fs/file?path=%2Fworkspace%2Fplain",
    ]
    assert writes[0].header("content-type") == "application/octet-stream"
    assert (daemon.workspace / "empty").read_bytes() == b""
    assert (daemon.workspace / "empty").stat().st_mode & 0o777 == 0o600


def test_arguments_of_the_wrong_type_are_refused_before_anything_is_sent(daemon):
    s = direct(daemon)
    for call, error in (
        (lambda: s.upload_file("/w/x", "text, not bytes"), TypeError),
        (lambda: s.upload_file("/w/x", b"x", mode=0o755), TypeError),
        (lambda: s.upload_tar("/w", bytearray(b"x")), TypeError),
        (lambda: s.download_file(b"/w/x"), TypeError),
        (lambda: s.download_file("/w/x", start_line=-1), OverflowError),
    ):
        with pytest.raises(error):
            call()
    assert [r for r in daemon.requests if r.operation != "Health"] == []


# ---- Line ranges -------------------------------------------------------------------------------

START_ZERO = ("start_line is 1-based, so 0 is not a line. Line 1 is the first line; a caller working from 0-based "
              "offsets wants start_line=1.")


def inverted(end, start):
    return (f"end_line {end} is before start_line {start}. Both bounds are 1-based and inclusive, so end_line must "
            "be at least start_line. An end_line past the last line is fine and reads through EOF; this refusal is "
            "for an inverted range, which no file can satisfy.")


@pytest.mark.parametrize(
    "bounds, message",
    [
        ({"start_line": 0}, START_ZERO),
        ({"start_line": 0, "end_line": 5}, START_ZERO),
        ({"end_line": 0}, inverted(0, 1)),
        ({"start_line": 7, "end_line": 6}, inverted(6, 7)),
    ],
)
def test_range_refusals_send_nothing(daemon, bounds, message):
    s = direct(daemon)
    with pytest.raises(quorvel.InvalidArgError) as raised:
        s.download_file("/workspace/log", **bounds)
    assert str(raised.value) == message
    assert daemon.requests_for("ReadFile") == []


@pytest.mark.parametrize(
    "bounds, query, lines",
    [
        ({}, "", b"1\n2\n3\n4\n5\n"),
        ({"end_line": 2}, "&end_line=2", b"1\n2\n"),
        ({"start_line": 4}, "&start_line=4", b"4\n5\n"),
        ({"start_line": 3, "end_line": 3}, "&start_line=3&end_line=3", b"3\n"),
        ({"start_line": 2, "end_line": 99}, "&start_line=2&end_line=99", b"2\n3\n4\n5\n"),
    ],
)
def test_ranges_send_only_the_bounds_given(daemon, bounds, query, lines):
    (daemon.workspace / "log").write_bytes(b"1\n2\n3\n4\n5\n")
    assert direct(daemon).download_file("/workspace/log", **bounds) == lines
    assert daemon.requests_for("ReadFile")[0].target == "/v1/fs/file?path=%2Fworkspace%2Flog" + query


# ---- Existence ---------------------------------------------------------------------------------


def test_file_exists_maps_absence_to_false_and_raises_every_other_refusal(daemon):
    s = direct(daemon)
    (daemon.workspace / "here").write_bytes(b"x")
    assert s.file_exists("/workspace/here") is True
    assert s.file_exists("/workspace/gone") is False
    daemon.reply("ReadFile", 400, json={"error": "unreadable", "message": "permission denied"})
    with pytest.raises(quorvel.ProtocolError, match="permission denied"):
        s.file_exists("/workspace/here")
    with pytest.raises(quorvel.CredentialsError):
        Session.direct(daemon.endpoint, "wrong token").file_exists("/workspace/here")


def test_file_exists_reads_the_status_and_not_a_600_mib_body(daemon):
    big = daemon.workspace / "big.bin"
    with open(big, "wb") as fh:
        fh.truncate(600 << 20)  # sparse: nothing is written
    s = direct(daemon)
    assert s.file_exists("/workspace/big.bin") is True
    assert s.file_exists("/workspace/big.bin") is True
    reads = daemon.requests_for("ReadFile")
    for read in reads:
        read_bytes = read.extra.get("body_bytes", 0)
        assert read_bytes < 64 << 20, read_bytes


# ---- Large bodies ------------------------------------------------------------------------------


def test_a_large_upload_streams_whole_and_comes_back_intact(daemon):
    data = os.urandom(3 << 20) * 4  # 12 MiB: spooled by the fake, sent in pieces by the client
    s = direct(daemon)
    s.upload_file("/workspace/big", data)
    spooled = daemon.requests_for("WriteFile")[0].extra["spooled"]
    assert (spooled.length, spooled.sha256) == (len(data), hashlib.sha256(data).hexdigest())
    assert s.download_file("/workspace/big") == data


def test_a_cut_reply_fails_the_download(daemon):
    (daemon.workspace / "big").write_bytes(os.urandom(4 << 20))
    daemon.cut_reply_after(1 << 20)
    with pytest.raises(quorvel.RetryableError, match="connection closed before the response was complete$") as raised:
        direct(daemon).download_file("/workspace/big")
    assert raised.value.wire_kind == "Transport"


def test_each_stall_not_the_whole_transfer_is_bounded(aws_env, guests):
    vm = aws_env.model.add_vm()
    daemon = guests.for_vm(vm)
    s = Session.attach(REGION, vm.zarizov_id, vm.endpoint, daemon.agent_token, request_timeout=1.0)
    data = os.urandom(4 << 20)
    (daemon.workspace / "slow").write_bytes(data)
    # Three pauses of 0.6 s: longer than the request timeout in all, never in one stall.
    daemon.stall_reply_after(1 << 20, seconds=0.6, times=3)
    assert s.download_file("/workspace/slow") == data
    daemon.stall_reply_after(1 << 20, seconds=3.0)
    with pytest.raises(quorvel.RetryableError, match="went silent for 1s"):
        s.download_file("/workspace/slow")


# ---- Archives ----------------------------------------------------------------------------------


def test_upload_tar_unpacks_under_remote_and_download_tar_returns_the_tree(daemon):
    s = direct(daemon)
    s.upload_tar("/workspace/proj", tar_of([("a.txt", b"A"), ("sub/b.txt", b"BB")]))
    put = daemon.requests_for("WriteTar")[0]
    assert (put.target, put.header("content-type")) == ("/v1/fs/tar?path=%2Fworkspace%2Fproj", "application/x-tar")
    assert (daemon.workspace / "proj" / "sub" / "b.txt").read_bytes() == b"BB"
    raw = s.download_tar("/workspace/proj")
    with tarfile.open(fileobj=io.BytesIO(raw)) as tar:
        files = {m.name: tar.extractfile(m).read() for m in tar.getmembers() if m.isfile()}
    assert files == {"a.txt": b"A", "sub/b.txt": b"BB"}


def test_missing_paths_raise_not_found(daemon):
    s = direct(daemon)
    for call in (lambda: s.download_file("/workspace/none"), lambda: s.download_tar("/workspace/none")):
        with pytest.raises(quorvel.ProtocolError) as raised:
            call()
        assert raised.value.wire_kind == "NotFound"


def test_awaitable_twins_give_the_same_results(daemon):
    s = direct(daemon)

    async def main():
        await s.upload_file_async("/workspace/t.txt", b"twin", mode="0644")
        got = await s.download_file_async("/workspace/t.txt", start_line=1)
        exists = await s.file_exists_async("/workspace/t.txt")
        await s.upload_tar_async("/workspace/d", tar_of([("f", b"F")]))
        raw = await s.download_tar_async("/workspace/d")
        return got, exists, raw

    got, exists, raw = asyncio.run(main())
    assert (got, exists) == (b"twin", True)
    assert b"F" in raw


# ---- Staged uploads for a non-root default user (needs root) ------------------------------------

GUEST_USER = "quorvel-guest"
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="switching to a guest user needs root")


@pytest.fixture
def guest_user():
    """A real unprivileged user, made once for the machine (useradd) when absent."""
    import pwd
    import subprocess

    try:
        row = pwd.getpwnam(GUEST_USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/bin/sh", GUEST_USER], check=False)
        row = pwd.getpwnam(GUEST_USER)
    return row.pw_uid, row.pw_gid


@pytest.fixture
def user_daemon(aws_env, guest_user):
    """A daemon laid out as a real guest: its root traversable by everyone,
    /tmp root's and 1777, /workspace the default user's; steps without a user
    run as that user."""
    import shutil
    import tempfile

    from fakes.daemon import FakeDaemon

    base = tempfile.mkdtemp(prefix="quorvel-guest-", dir="/tmp")
    os.chmod(base, 0o755)
    fake = FakeDaemon(aws_env.peers.pki.server_context(), root=base).start()
    os.chmod(fake.root / "tmp", 0o1777)
    os.chown(fake.workspace, *guest_user)
    fake.switch_users = True
    fake.default_user = guest_user
    try:
        yield fake
    finally:
        fake.stop()
        shutil.rmtree(base, ignore_errors=True)
    assert not fake.errors, "the fake guest daemon failed internally:\n" + "\n".join(fake.errors)


def steps(daemon):
    """What the session asked for, in order: the probe, each exec by its
    first script argument, and each write by its target."""
    out = []
    for r in daemon.requests:
        if r.operation == "Health":
            out.append("health")
        elif r.operation == "ExecStart":
            argv = r.json()["command"]
            out.append("id" if argv[-1] == "id -u; id -g" else argv[4])
        elif r.operation in ("WriteFile", "WriteTar"):
            out.append(r.operation + (" stage" if "quorvel-upload-" in r.target else " direct"))
    return out


def stages_left(daemon):
    return sorted(p.name for p in (daemon.root / "tmp").iterdir() if p.name.startswith(".quorvel-upload-"))


@needs_root
def test_a_staged_upload_is_owned_by_the_default_user(user_daemon, guest_user):
    s = direct(user_daemon)
    s.upload_file("/workspace/dir/a.txt", b"hello", mode="0640")
    s.upload_file("/workspace/b.txt", b"again")
    assert steps(user_daemon) == [
        "health", "id", "prepare", "WriteFile stage", "handoff", "install-file",
        "prepare", "WriteFile stage", "handoff", "install-file",
    ]
    target = user_daemon.workspace / "dir" / "a.txt"
    st = target.stat()
    assert (target.read_bytes(), st.st_uid, st.st_gid, st.st_mode & 0o777) == (b"hello", *guest_user, 0o640)
    assert (user_daemon.workspace / "dir").stat().st_uid == guest_user[0]
    assert stages_left(user_daemon) == []


@needs_root
def test_a_staged_tar_upload_is_owned_by_the_default_user(user_daemon, guest_user):
    s = direct(user_daemon)
    s.upload_tar("/workspace/proj", tar_of([("a.txt", b"A"), ("sub/b.txt", b"B")]))
    assert steps(user_daemon)[2:] == ["prepare", "WriteTar stage", "handoff", "install-tar"]
    for rel in ("proj", "proj/a.txt", "proj/sub", "proj/sub/b.txt"):
        assert (user_daemon.workspace / rel).stat().st_uid == guest_user[0], rel
    assert stages_left(user_daemon) == []


@needs_root
def test_a_symlinked_parent_is_refused_by_the_script(user_daemon, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside, user_daemon.workspace / "link")
    with pytest.raises(quorvel.ExecFailedError) as raised:
        direct(user_daemon).upload_file("/workspace/link/x", b"x")
    assert str(raised.value) == (
        "upload ownership handoff failed: refusing upload through a symbolic link: /workspace/link")
    assert list(outside.iterdir()) == []
    assert stages_left(user_daemon) == []


@needs_root
@pytest.mark.parametrize("destination", ["relative.txt", "/workspace/dir/", "/"])
def test_a_non_root_upload_needs_an_absolute_path_without_a_trailing_slash(user_daemon, destination):
    with pytest.raises(quorvel.InvalidArgError, match="a non-root upload needs an absolute path without a trailing slash"):
        direct(user_daemon).upload_file(destination, b"x")
    assert steps(user_daemon) == ["health", "id"]


@needs_root
def test_a_failed_payload_write_leaves_no_root_owned_stage(user_daemon):
    user_daemon.reply("WriteFile", 507, json={"error": "insufficient_storage", "message": "disk full"})
    with pytest.raises(quorvel.PlatformError, match="disk full"):
        direct(user_daemon).upload_file("/workspace/a.txt", b"x")
    # The default user cannot remove root's private stage; root's clean-up does.
    assert steps(user_daemon)[2:] == ["prepare", "WriteFile stage", "cleanup", "cleanup-private"]
    assert stages_left(user_daemon) == []


def test_a_root_default_user_gets_the_plain_put_even_for_a_relative_path(daemon):
    direct(daemon).upload_file("rel.txt", b"r")
    assert steps(daemon) == ["health", "WriteFile direct"]
    assert (daemon.workspace / "rel.txt").read_bytes() == b"r"


@pytest.mark.parametrize("marker", ["0", "yes", ""])
def test_an_unknown_default_user_marker_is_refused(daemon, marker):
    daemon.health_headers = {"quorvel-default-user-configured": marker}
    with pytest.raises(quorvel.ExecFailedError, match="invalid default user capability marker"):
        direct(daemon).upload_file("/workspace/x", b"x")
    assert daemon.requests_for("WriteFile") == []


@needs_root
def test_a_sync_as_the_default_user_leaves_the_tree_owned_by_it(user_daemon, guest_user, tmp_path):
    local = tmp_path / "local"
    (local / "src").mkdir(parents=True)
    (local / "src" / "a.py").write_bytes(b"a")
    (local / "gone.txt").write_bytes(b"g")
    s = direct(user_daemon)
    first = s.sync_dir(local)
    assert (first.full, first.uploaded_members) == (True, 3)
    for rel in ("src", "src/a.py", "gone.txt", ".quorvel-sync-manifest.json"):
        assert (user_daemon.workspace / rel).stat().st_uid == guest_user[0], rel
    os.remove(local / "gone.txt")
    second = s.sync_dir(local)
    assert (second.deleted, second.uploaded_members) == (1, 0)
    assert not (user_daemon.workspace / "gone.txt").exists()
    assert stages_left(user_daemon) == []
