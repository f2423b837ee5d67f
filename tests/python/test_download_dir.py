"""Session.download_dir against the fake guest daemon: the glob selection,
and hostile archives replied in place of the guest's tree (climbing names,
absolute names, links, hard links, devices, setuid bits, a large member, a
link planted in the local directory, a reply cut mid-member)."""
import asyncio
import io
import os
import stat
import tarfile

import pytest

import quorvel
from quorvel import Session
from fakes.daemon.transfer import FileReply

MIB = 1 << 20


def direct(daemon):
    return Session.direct(daemon.endpoint, daemon.agent_token)


class Zeros(io.RawIOBase):
    """``size`` zero bytes, read without holding them."""

    def __init__(self, size):
        self.left = size

    def readable(self):
        return True

    def readinto(self, buf):
        n = min(len(buf), self.left)
        buf[:n] = bytes(n)
        self.left -= n
        return n


def member(name, data=b"", *, kind=tarfile.REGTYPE, mode=0o644, linkname="", size=None):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = linkname
    info.size = len(data) if size is None else size
    if kind == tarfile.CHRTYPE:
        info.devmajor, info.devminor = 1, 3
    return info, data


def write_tar(path, members):
    # Names given with lone surrogates become the raw bytes they stand for.
    with open(path, "wb") as fh, tarfile.open(fileobj=fh, mode="w", format=tarfile.GNU_FORMAT,
                                              encoding="utf-8", errors="surrogateescape") as tar:
        for info, data in members:
            if info.isreg():
                tar.addfile(info, Zeros(info.size) if data is None else io.BytesIO(data))
            else:
                tar.addfile(info)
    return path


def serve_tar(daemon, path):
    daemon.reply_with("ReadTar", lambda request: FileReply(path, content_type="application/x-tar"), times=1)


def landed(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
            full = os.path.join(dirpath, name)
            out[os.path.relpath(full, root)] = os.lstat(full)
    return out


# ---- Selection ---------------------------------------------------------------------------------


def test_the_globs_select_regular_files_in_archive_order(daemon, tmp_path):
    tree = daemon.workspace / "proj"
    (tree / "sub").mkdir(parents=True)
    (tree / "a.txt").write_bytes(b"A")
    (tree / "sub" / "b.txt").write_bytes(b"BB")
    (tree / "sub" / "c.log").write_bytes(b"CCC")
    (tree / ".git").mkdir()
    (tree / ".git" / "config").write_bytes(b"secret")
    os.symlink("a.txt", tree / "link.txt")
    s = direct(daemon)
    cases = [
        (["**"], [("a.txt", 1), ("sub/b.txt", 2), ("sub/c.log", 3)]),
        (["*.txt"], [("a.txt", 1), ("sub/b.txt", 2)]),
        (["sub/?.log", "a.*"], [("a.txt", 1), ("sub/c.log", 3)]),
        (["[ab].txt"], [("a.txt", 1)]),
        ([], []),
    ]
    for i, (globs, expected) in enumerate(cases):
        local = tmp_path / f"out{i}"
        got = s.download_dir("/workspace/proj", str(local), globs)
        assert [(f.path, f.size) for f in got] == expected, globs
        assert sorted(landed(local)) == sorted(p for p, _ in expected), globs
    assert daemon.requests_for("ReadTar")[0].target == "/v1/fs/tar?path=%2Fworkspace%2Fproj"
    assert repr(got[0] if got else s.download_dir("/workspace/proj", tmp_path / "r", ["a.txt"])[0]) == \
        'DownloadedFile(path="a.txt", size=1)'


def test_each_file_is_reported_by_the_path_it_was_written_to(daemon, tmp_path):
    archive = write_tar(tmp_path / "names.tar", [
        member("/abs/abs.txt", b"a"), member("./dot/x", b"bb"), member("a//b", b"ccc"), member("plain")])
    serve_tar(daemon, archive)
    local = tmp_path / "local"
    got = direct(daemon).download_dir("/workspace", str(local), ["**"])
    assert [(f.path, f.size) for f in got] == [("abs/abs.txt", 1), ("dot/x", 2), ("a/b", 3), ("plain", 0)]
    for f in got:  # joined with the local directory, each names its file, inside it
        assert os.path.getsize(os.path.join(local, f.path)) == f.size
    assert sorted(landed(local)) == ["a/b", "abs/abs.txt", "dot/x", "plain"]


@pytest.mark.parametrize(
    "globs, selected",
    [
        (["abs/*"], ["abs/abs.txt"]),
        (["dot/x", "a/b"], ["dot/x", "a/b"]),
        (["?lain"], ["plain"]),
        # The names as the archive spells them are not what is written.
        (["/abs/*", "./dot/x", "a//b"], []),
    ],
)
def test_the_globs_select_by_the_path_written(daemon, tmp_path, globs, selected):
    archive = write_tar(tmp_path / "names.tar", [
        member("/abs/abs.txt", b"a"), member("./dot/x", b"bb"), member("a//b", b"ccc"), member("plain")])
    serve_tar(daemon, archive)
    local = tmp_path / "local"
    got = direct(daemon).download_dir("/workspace", str(local), globs)
    assert [f.path for f in got] == selected
    assert sorted(landed(local)) == sorted(selected)


def test_a_name_that_is_not_utf8_is_reported_as_python_spells_file_names(daemon, tmp_path):
    # The bytes come back as lone surrogates (os.fsdecode's spelling), so the
    # path joined with the local directory opens the file; reprs and messages
    # show the bytes escaped instead of failing to decode.
    local = tmp_path / "local"
    local.mkdir()
    os.symlink(tmp_path, local / "\udcfe")
    archive = write_tar(tmp_path / "bytes.tar", [member("\udcff.bin", b"ff"), member("\udcfe/x", b"via link")])
    serve_tar(daemon, archive)
    with pytest.raises(quorvel.InvalidArgError) as raised:
        direct(daemon).download_dir("/workspace", str(local), ["**"])
    message = str(raised.value)
    assert message.startswith("writing \\xfe/x: \\xfe on its path is a symbolic link"), message
    assert message.endswith("; 1 file landed before it"), message
    serve_tar(daemon, write_tar(tmp_path / "one.tar", [member("\udcff.bin", b"ff")]))
    got = direct(daemon).download_dir("/workspace", str(tmp_path / "again"), ["**"])
    assert [(f.path, f.size) for f in got] == [("\udcff.bin", 2)]
    assert os.path.getsize(os.path.join(tmp_path / "again", got[0].path)) == 2
    assert os.fsencode(got[0].path) == b"\xff.bin"
    assert repr(got[0]) == 'DownloadedFile(path="\\xff.bin", size=2)'


@pytest.mark.parametrize(
    "glob, why",
    [("[abc", "unclosed character class"), ("a\\", "dangling escape at the end"), ("[z-a]", "invalid range in a character class")],
)
def test_a_glob_that_does_not_compile_sends_and_writes_nothing(daemon, tmp_path, glob, why):
    with pytest.raises(quorvel.InvalidArgError) as raised:
        direct(daemon).download_dir("/workspace", tmp_path / "out", ["**", glob])
    quoted = glob.replace("\\", "\\\\")
    assert str(raised.value) == f'artifacts glob "{quoted}" does not compile: {why}'
    assert daemon.requests_for("ReadTar") == []
    assert not (tmp_path / "out").exists()


def test_globs_must_be_a_list_of_str_not_a_str(daemon, tmp_path):
    with pytest.raises(TypeError):
        direct(daemon).download_dir("/workspace", str(tmp_path), "**")


# ---- Hostile archives --------------------------------------------------------------------------


def test_a_hostile_archive_writes_nothing_outside_and_no_setuid_bit(daemon, tmp_path):
    local = tmp_path / "local"
    outside = tmp_path / "outside"
    local.mkdir()
    outside.mkdir()
    os.symlink(outside, local / "sub")  # planted before the download
    archive = write_tar(tmp_path / "hostile.tar", [
        member("../x", b"climb"),
        member("a/../../y", b"climb"),
        member("/abs", b"absolute"),
        member("lnk", kind=tarfile.SYMTYPE, linkname=str(outside)),
        member("lnk/through", b"via link"),
        member("hard", kind=tarfile.LNKTYPE, linkname="/etc/passwd"),
        member("dev", kind=tarfile.CHRTYPE),
        member("fifo", kind=tarfile.FIFOTYPE),
        member("suid", b"#!/bin/sh\n", mode=0o6755),
        member("sticky", b"s", mode=0o1777),
        member(".git/hooks/post-checkout", b"evil"),
        member("big", None, size=256 * MIB),
        member("sub/escape", b"through the planted link"),
        member("after", b"never reached"),
    ])
    serve_tar(daemon, archive)
    with pytest.raises(quorvel.InvalidArgError) as raised:
        direct(daemon).download_dir("/workspace", str(local), ["**"])
    message = str(raised.value)
    assert message.startswith("writing sub/escape: sub on its path is a symbolic link, which is never followed"), message
    assert message.endswith("; 5 files landed before it"), message
    assert list(outside.iterdir()) == []
    files = landed(local)
    assert sorted(files) == ["abs", "big", "lnk/through", "sticky", "sub", "suid"]
    assert stat.S_ISDIR(os.lstat(local / "lnk").st_mode)  # a directory of its own, not the link
    assert files["suid"].st_mode & 0o7777 == 0o755
    assert files["sticky"].st_mode & 0o7777 == 0o777
    assert files["big"].st_size == 256 * MIB
    assert not any(name.startswith(".quorvel-part-") for name in os.listdir(local))
    assert not os.path.exists(tmp_path / "x") and not os.path.exists(tmp_path / "y")


def test_a_cut_reply_leaves_no_file_under_its_final_name(daemon, tmp_path):
    # Nor the directories made for the member cut short.
    archive = write_tar(tmp_path / "cut.tar", [member("first", b"1" * 100),
                                               member("made/for/second", None, size=8 * MIB)])
    serve_tar(daemon, archive)
    daemon.cut_reply_after(4 * MIB)
    local = tmp_path / "local"
    with pytest.raises(quorvel.RetryableError) as raised:
        direct(daemon).download_dir("/workspace", str(local), ["**"])
    assert raised.value.wire_kind == "Transport"
    assert str(raised.value).endswith("; 1 file landed before it")
    assert sorted(os.listdir(local)) == ["first"]


def test_an_unreadable_archive_is_refused(daemon, tmp_path):
    daemon.reply("ReadTar", 200, body=b"this is not a tar archive" * 40, content_type="application/x-tar")
    with pytest.raises(quorvel.InvalidArgError, match="^reading the returned archive: "):
        direct(daemon).download_dir("/workspace", str(tmp_path / "out"), ["**"])


def test_the_awaitable_twin_writes_the_same_files(daemon, tmp_path):
    (daemon.workspace / "f.txt").write_bytes(b"twin")

    async def main():
        return await direct(daemon).download_dir_async("/workspace", tmp_path / "out", ["**"])

    got = asyncio.run(main())
    assert [(f.path, f.size) for f in got] == [("f.txt", 4)]
    assert (tmp_path / "out" / "f.txt").read_bytes() == b"twin"
