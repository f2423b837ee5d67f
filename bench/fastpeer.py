"""A peer for benchmarks that does not bound the measure: the exec routes of
the guest daemon and signed control-plane GETs over TLS, every reply built
from pre-encoded pieces, so that a client is timed rather than the server.

    python3 bench/fastpeer.py PKI_DIR [PROCESSES]   # prints {"endpoint", "token", "ca"}, serves until stdin closes

It runs as PROCESSES processes (default: one per CPU) that share one
listening socket, each accepting in its turn: the kernel hands a connection
to the process that has waited longest, so concurrent streams land on
different interpreters rather than sharing one interpreter's lock.

It answers like the fake daemon of tests/fakes for what the benchmarks do
(its behaviour tests stay with the fakes), and nothing more:

- POST /v1/exec/start: "running";
- GET /v1/exec/{id}/stream?offset=N: for an id "bulk-<bytes>-<anything>",
  that many bytes of `yes` output in output events of 16 KiB (the daemon's
  pipe read), then the exit event; for any other id, the exit event at once;
- GET /v1/exec/{id} and POST /v1/exec/{id}/ack: the exited (acked) record,
  exit code 0;
- GET /_stats: {"accepted": N}, the connections all processes accepted so
  far;
- GET /v1/health: a bootstrapped daemon whose default user is root;
- PUT /v1/fs/file and PUT /v1/fs/tar: the body (Content-Length or chunked)
  read in 1 MiB pieces and dropped, except a file written to a path under
  "/keep/" or ending in ".json", which is kept for GET (in a directory under
  PKI_DIR, so that every process sees it);
- GET /v1/fs/file?path=P: a kept file; for a path "/bulk/<bytes>", that many
  bytes; anything else 404;
- GET /v1/fs/tar?path="/bulk/<bytes>": a tar archive of one regular file
  "bulk.bin" of that many bytes;
- any other GET: 200 with a small JSON body (the signed control-plane GET).

Each connection runs on its own thread of the process that accepted it, with
a blocking TLS socket; the stream route writes 64 frames per call from one
buffer laid out once, in which only the offsets change from write to write,
so the interpreter writes a few hundred bytes per megabyte and OpenSSL does
the rest.
"""
from __future__ import annotations

import base64
import json
import multiprocessing
import os
import signal
import socket
import ssl
import sys
import threading
from pathlib import Path
from urllib.parse import parse_qs, quote

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from fakes.tls import TestPKI  # noqa: E402

PIECE = 16 * 1024
FRAMES_PER_WRITE = 64
TOKEN = "fastpeer-token"
_BULK = bytes(range(256)) * 4096  # 1 MiB served over and over by the bulk file route

_PATTERN = b"y\n" * (PIECE // 2 + 1)
_HEAD = b'event: output\ndata: {"offset":'
_MIDDLE = b',"stream":"stdout","output":"'
_TAIL = b'"}\n\n'


def _record(exec_id: str, phase: str) -> bytes:
    return json.dumps({"exec_id": exec_id, "phase": phase, "exit_code": 0, "signal": None, "timed_out": False,
                       "stdout": "", "stderr": "", "truncated": False, "writers_may_be_alive": False},
                      separators=(",", ":")).encode()


def _exit_frame(total: int) -> bytes:
    return (b'event: exit\ndata: {"exit_code":0,"signal":null,"timed_out":false,"truncated":false,'
            b'"writers_may_be_alive":false,"offset":' + str(total).encode() + b"}\n\n")


class _Payloads:
    """The base64 of a full 16 KiB piece starting at an even or an odd offset."""

    def __init__(self) -> None:
        self.full = [base64.b64encode(_PATTERN[p:p + PIECE]) for p in (0, 1)]

    def piece(self, offset: int, size: int) -> bytes:
        if size == PIECE:
            return self.full[offset & 1]
        return base64.b64encode(_PATTERN[offset & 1:(offset & 1) + size])


def _chunk(data: bytes) -> bytes:
    return b"%x\r\n" % len(data) + data + b"\r\n"


class Shared:
    """What the processes share: a count of accepted connections per process
    (each process writes only its own) and the directory of kept files."""

    def __init__(self, processes: int, kept: Path) -> None:
        self.accepted = multiprocessing.Array("q", processes, lock=False)
        self.kept = kept
        kept.mkdir(parents=True, exist_ok=True)

    def keep(self, guest: str, data: bytes) -> None:
        path = self.kept / quote(guest, safe="")
        partial = path.with_name(path.name + f".{os.getpid()}.{threading.get_ident()}")
        partial.write_bytes(data)
        os.replace(partial, path)

    def kept_file(self, guest: str):
        try:
            return (self.kept / quote(guest, safe="")).read_bytes()
        except OSError:
            return None


class FastPeer:
    def __init__(self, context: ssl.SSLContext, listener: socket.socket, shared: Shared, index: int) -> None:
        self.context = context
        self.payloads = _Payloads()
        self.shared = shared
        self.index = index
        self.listener = listener
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            self.shared.accepted[self.index] += 1
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, raw: socket.socket) -> None:
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            sock = self.context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        reader = sock.makefile("rb", buffering=65536)
        try:
            while self._one(sock, reader):
                pass
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                reader.close()
                sock.close()
            except OSError:
                pass

    def _one(self, sock, reader) -> bool:
        line = reader.readline(65537)
        if not line:
            return False
        method, target, _ = line.decode("latin-1").split(" ", 2)
        length = 0
        close = False
        chunked = False
        while True:
            header = reader.readline(65537)
            if header in (b"\r\n", b"\n", b""):
                break
            name, _, value = header.partition(b":")
            name = name.strip().lower()
            if name == b"content-length":
                length = int(value)
            elif name == b"connection" and value.strip().lower() == b"close":
                close = True
            elif name == b"transfer-encoding" and b"chunked" in value.lower():
                chunked = True
        path, _, query = target.partition("?")
        if method == "PUT" and path.startswith("/v1/fs/"):
            self._put(sock, reader, path, query, length, chunked)
            return not close
        body = reader.read(length) if length else b""
        if method == "GET" and path == "/v1/fs/file":
            self._get_file(sock, query)
        elif method == "GET" and path == "/v1/fs/tar":
            self._get_tar(sock, query)
        elif method == "GET" and path == "/v1/health":
            self._reply(sock, b'{"version":"fastpeer","bootstrapped":true}')
        elif method == "GET" and path.startswith("/v1/exec/") and path.endswith("/stream"):
            exec_id = path[len("/v1/exec/"):-len("/stream")]
            offset = int(query.partition("offset=")[2].partition("&")[0] or 0)
            self._stream(sock, exec_id, offset)
        elif method == "POST" and path == "/v1/exec/start":
            exec_id = json.loads(body)["exec_id"]
            self._reply(sock, json.dumps({"exec_id": exec_id, "phase": "running"}).encode())
        elif path.startswith("/v1/exec/") and path.endswith("/ack"):
            self._reply(sock, _record(path[len("/v1/exec/"):-len("/ack")], "acked"))
        elif path.startswith("/v1/exec/"):
            self._reply(sock, _record(path[len("/v1/exec/"):], "exited"))
        elif path == "/_stats":
            self._reply(sock, json.dumps({"accepted": sum(self.shared.accepted)}).encode())
        else:
            self._reply(sock, b'{"items":[],"nextToken":null}')
        return not close

    def _put(self, sock, reader, path: str, query: str, length: int, chunked: bool) -> None:
        guest = parse_qs(query).get("path", [""])[0]
        keep = guest.startswith("/keep/") or guest.endswith(".json")
        kept = bytearray()
        piece = bytearray(1 << 20)
        view = memoryview(piece)

        def take(n: int) -> None:
            while n > 0:
                got = reader.readinto(view[:min(n, len(piece))])
                if not got:
                    raise OSError("the body ended early")
                if keep:
                    kept.extend(view[:got])
                n -= got

        if chunked:
            while True:
                size = int(reader.readline(65537).split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while reader.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                take(size)
                reader.readline(3)
        else:
            take(length)
        if keep:
            self.shared.keep(guest, bytes(kept))
        self._reply(sock, b"{}")

    def _get_file(self, sock, query: str) -> None:
        guest = parse_qs(query).get("path", [""])[0]
        kept = self.shared.kept_file(guest)
        if kept is not None:
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
                         % len(kept) + kept)
            return
        if not guest.startswith("/bulk/"):
            body = b'{"error":"not_found","message":"no such file"}'
            sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                         % len(body) + body)
            return
        total = int(guest[len("/bulk/"):])
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
                     % total)
        view = memoryview(_BULK)
        while total > 0:
            n = min(total, len(_BULK))
            sock.sendall(view[:n])
            total -= n

    def _get_tar(self, sock, query: str) -> None:
        import tarfile

        guest = parse_qs(query).get("path", [""])[0]
        total = int(guest[len("/bulk/"):]) if guest.startswith("/bulk/") else 0
        info = tarfile.TarInfo("bulk.bin")
        info.size = total
        head = info.tobuf(format=tarfile.GNU_FORMAT)
        pad = (-total) % 512
        tail = b"\0" * pad + b"\0" * 1024
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-tar\r\nContent-Length: %d\r\n\r\n"
                     % (len(head) + total + len(tail)) + head)
        view = memoryview(_BULK)
        while total > 0:
            n = min(total, len(_BULK))
            sock.sendall(view[:n])
            total -= n
        sock.sendall(tail)

    @staticmethod
    def _reply(sock, body: bytes) -> None:
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)
                     + body)

    def _stream(self, sock, exec_id: str, offset: int) -> None:
        total = 0
        if exec_id.startswith("bulk-"):
            total = int(exec_id.split("-")[1])
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        # One buffer per stream, filled in place: a fresh megabyte per write
        # would cost the peer a page fault per 4 KiB.
        frame_room = len(_HEAD) + 20 + len(_MIDDLE) + len(self.payloads.full[0]) + len(_TAIL)
        buf = bytearray(16 + FRAMES_PER_WRITE * frame_room + 2)
        view = memoryview(buf)
        # A write of whole pieces whose offsets all have as many digits as
        # the last one's differs from it only in those digits (a piece is of
        # even size, so every whole piece of a stream carries the same
        # payload): they are written over in place, and the interpreter no
        # longer copies each megabyte before TLS reads it. `layout` is the
        # digit count and the digits' places of the frames in the buffer.
        layout = None
        at = offset
        while at < total:
            pieces = min(FRAMES_PER_WRITE, -(-(total - at) // PIECE))
            whole = total - at >= pieces * PIECE
            digits = len(b"%d" % at)
            if whole and pieces == FRAMES_PER_WRITE and layout is not None and layout[0] == digits \
                    and len(b"%d" % (at + (pieces - 1) * PIECE)) == digits:
                for place in layout[1]:
                    buf[place:place + digits] = b"%d" % at
                    at += PIECE
                start, end = layout[2], layout[3]
            else:
                pos = 16  # room for the chunk size line, written right-aligned before the data
                places = []
                for _ in range(pieces):
                    size = min(PIECE, total - at)
                    number = b"%d" % at
                    for part in (_HEAD, number, _MIDDLE, self.payloads.piece(at, size), _TAIL):
                        if part is number:
                            places.append(pos)
                        buf[pos:pos + len(part)] = part
                        pos += len(part)
                    at += size
                size_line = b"%x\r\n" % (pos - 16)
                start = 16 - len(size_line)
                buf[start:16] = size_line
                buf[pos:pos + 2] = b"\r\n"
                end = pos + 2
                uniform = whole and pieces == FRAMES_PER_WRITE and len(b"%d" % (at - PIECE)) == digits
                layout = (digits, places, start, end) if uniform else None
            sock.sendall(view[start:end])
        sock.sendall(_chunk(_exit_frame(total)) + b"0\r\n\r\n")


def main() -> None:
    pki_dir = Path(sys.argv[1])
    processes = int(sys.argv[2]) if len(sys.argv) > 2 else (os.cpu_count() or 1)
    pki = TestPKI(pki_dir)
    context = pki.server_context()
    listener = socket.create_server(("127.0.0.1", 0), backlog=4096)
    shared = Shared(processes, pki_dir / "kept")
    # The other processes are forked before any thread starts; each ends when
    # stdin closes, as this one does.
    children = []
    for index in range(1, processes):
        pid = os.fork()
        if pid == 0:
            FastPeer(context, listener, shared, index)
            sys.stdin.read()
            os._exit(0)
        children.append(pid)
    FastPeer(context, listener, shared, 0)
    print(json.dumps({"endpoint": f"127.0.0.1:{listener.getsockname()[1]}", "token": TOKEN, "ca": str(pki.ca_file)}),
          flush=True)
    sys.stdin.read()
    for pid in children:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)


if __name__ == "__main__":
    main()
