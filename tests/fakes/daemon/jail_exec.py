"""Runs one command of an agent VM inside its guest file system.

    python3 jail_exec.py ROOT CWD UID GID CLI_DIR -- ARGV...

Run as root: in a private mount namespace it binds the host's /usr
read-only, CLI_DIR read-only over /usr/local/bin, /dev and a fresh /proc
into ROOT, changes root to ROOT and directory to CWD, drops to UID:GID
with no supplementary groups, and executes ARGV with the environment it was
given. Files the command writes under ROOT keep that owner on the host.
"""

import ctypes
import os
import sys

CLONE_NEWNS = 0x00020000
MS_RDONLY = 0x1
MS_REMOUNT = 0x20
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000

_libc = ctypes.CDLL(None, use_errno=True)


def _check(rc: int, what: str) -> None:
    if rc != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def _mount(source, target, fstype, flags) -> None:
    enc = lambda v: None if v is None else v.encode()  # noqa: E731
    _check(_libc.mount(enc(source), enc(target), enc(fstype), flags, None), f"mount {target}")


def _bind(source: str, target: str, read_only: bool) -> None:
    _mount(source, target, None, MS_BIND | MS_REC)
    if read_only:
        _mount(None, target, None, MS_REMOUNT | MS_BIND | MS_RDONLY)


def main(args: list) -> None:
    split = args.index("--")
    root, cwd, uid, gid, cli_dir = args[:split]
    argv = args[split + 1 :]
    _check(_libc.unshare(CLONE_NEWNS), "unshare")
    _mount(None, "/", None, MS_REC | MS_PRIVATE)
    _bind("/usr", os.path.join(root, "usr"), True)
    _bind(cli_dir, os.path.join(root, "usr/local/bin"), True)
    _bind("/dev", os.path.join(root, "dev"), False)
    _mount("proc", os.path.join(root, "proc"), "proc", 0)
    os.chroot(root)
    os.chdir(cwd)
    os.setgroups([])
    os.setgid(int(gid))
    os.setuid(int(uid))
    try:
        os.execvp(argv[0], argv)
    except OSError as err:
        sys.stderr.write(f"{argv[0]}: {err.strerror}\n")
        os._exit(127)


if __name__ == "__main__":
    main(sys.argv[1:])
