"""Loopback services a tunnel reaches through the fake daemon."""

from __future__ import annotations

import socket
import threading


class EchoService:
    """Echoes every byte back; a client that shuts its write side down gets
    the rest of its echo and then the end of the stream."""

    def __init__(self) -> None:
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.received = 0
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self._lock:
                self.accepted += 1
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    def _echo(self, conn: socket.socket) -> None:
        with conn:
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    break
                with self._lock:
                    self.received += len(data)
                try:
                    conn.sendall(data)
                except OSError:
                    return
            try:
                conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def close(self) -> None:
        self.listener.close()


def address_of(text: str) -> tuple:
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def exchange(local_address: str, payload: bytes, *, half_close: bool = True, timeout: float = 30.0) -> bytes:
    """Sends `payload` through the tunnel, shuts the write side down (when
    asked) and reads until the end of the stream; a reset raises."""
    conn = socket.create_connection(address_of(local_address), timeout=timeout)
    got = []
    with conn:
        def write() -> None:
            view = memoryview(payload)
            while view:
                sent = conn.send(view[:1 << 20])
                view = view[sent:]
            if half_close:
                conn.shutdown(socket.SHUT_WR)

        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        while True:
            data = conn.recv(1 << 20)
            if not data:
                break
            got.append(data)
        writer.join()
    return b"".join(got)
