"""The daemon's TCP tunnel: ``GET /v1/tcp?port=N[&identity=true]`` upgraded
to a WebSocket (wsproto) and relayed to a loopback service the test exposes
as guest port N (`expose`), or to loopback port N itself when the guest's
ports are local (`guest_ports_are_local`). With ``identity=true`` the connection is proven
first: a Noise KK responder (noiseprotocol) keyed by the run-hook payload's
``identity_seed`` (the VM's X25519 private key) and
``identity_host_public_key`` reads message 1, answers with message 2 carrying
its capability byte, and checks the host's ready marker before it dials.
Verified streams end with an empty transport message in each direction (a
half-close both ways); plain ones with a Close frame.

Scripts (`plan_tunnel`) make the next connection misbehave: close with a
code mid-handshake, close 1000 before its end-of-stream marker, answer with
an impostor's message 2, send a text frame or a 65,536-byte frame, drop the
TCP connection, or stop reading.
"""

from __future__ import annotations

import base64
import os
import socket
import struct
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Optional
from urllib.parse import parse_qsl

from noise.connection import Keypair, NoiseConnection
from wsproto import ConnectionType, WSConnection
from wsproto.events import (
    AcceptConnection,
    BytesMessage,
    CloseConnection,
    Message,
    Ping,
    Request,
    TextMessage,
)

from ..server import RecordedRequest, Reply
from .relay import RelayReply, pipe_upgrade
from .transfer import TransferHandler

LABEL = b"rozovu-tcp-link"
READY_MARKER = b"rozovu-tunnel-ready/2"
NOISE_NAME = b"Noise_KK_25519_ChaChaPoly_BLAKE2s"
ROUTE = b"/v1/tcp"
SUBPROTOCOL = "lambda-dazoduve"
NOTHING_LISTENS = 4000
HANDSHAKE_REFUSED = 4001
MARKER_REFUSED = 4002


def prologue(port: int) -> bytes:
    return LABEL + b"\0" + NOISE_NAME + b"\0" + b"2" + b"\0" + ROUTE + b"\0" + struct.pack(">H", port)


def responder(vm_private: bytes, host_public: bytes, port: int) -> NoiseConnection:
    conn = NoiseConnection.from_name(NOISE_NAME)
    conn.set_as_responder()
    conn.set_keypair_from_private_bytes(Keypair.STATIC, vm_private)
    conn.set_keypair_from_public_bytes(Keypair.REMOTE_STATIC, host_public)
    conn.set_prologue(prologue(port))
    conn.start_handshake()
    return conn


@dataclass
class TunnelPlan:
    """How one tunnel connection misbehaves."""

    close_mid_handshake: Optional[tuple] = None  # (code, reason) instead of message 2
    capability: Optional[int] = 1  # the daemon's capability byte; None: an empty payload
    impostor: bool = False  # a message 2 no key of the VM made
    close_before_marker: bool = False  # Close 1000 once ready, without the end-of-stream marker
    text_frame: bool = False  # a text frame once ready
    oversize_frame: bool = False  # a 65,536-byte binary frame once ready
    drop_tcp: bool = False  # the TCP connection dropped once ready
    stall_reader: Optional[float] = None  # seconds without reading, once ready


@dataclass
class TunnelRecord:
    """What the fake saw of one tunnel connection."""

    target: str
    port: int
    identity: bool
    subprotocols: list
    authorization: Optional[str]
    selected: Optional[str] = None
    message1_size: Optional[int] = None
    marker_size: Optional[int] = None
    dialled: bool = False
    to_service: int = 0  # bytes written to the service
    ending: str = "open"


class TunnelReply(Reply):
    """The 101 reply of a tunnel; the handler then serves the WebSocket."""

    def __init__(self, record: TunnelRecord, plan: TunnelPlan) -> None:
        super().__init__(101)
        self.record = record
        self.plan = plan


class _Socket:
    """One WebSocket over the handler's connection; wsproto calls are serialised."""

    def __init__(self, handler: "TunnelHandler") -> None:
        self.handler = handler
        self.ws = WSConnection(ConnectionType.SERVER)
        self.lock = threading.Lock()
        self.closed = False

    def accept(self, raw_request: bytes, subprotocol: Optional[str]) -> None:
        with self.lock:
            self.ws.receive_data(raw_request)
            for event in self.ws.events():
                if isinstance(event, Request):
                    self._write(self.ws.send(AcceptConnection(subprotocol=subprotocol)))

    def _write(self, data: bytes) -> None:
        self.handler.wfile.write(data)
        self.handler.wfile.flush()

    def send(self, event) -> bool:
        try:
            with self.lock:
                if self.closed and not isinstance(event, CloseConnection):
                    return False
                self._write(self.ws.send(event))
            return True
        except Exception:
            return False

    def close(self, code: int, reason: str = "", *, wait: bool = True) -> None:
        """Sends a Close frame and, as a server should, waits a while for the
        client's Close before the connection goes."""
        if self.closed:
            return
        self.send(CloseConnection(code=code, reason=reason))
        self.closed = True
        if not wait:
            return
        try:
            self.handler.connection.settimeout(5)
            for _ in self.messages():
                pass
        except Exception:
            pass

    def messages(self):
        """Whole messages (bytes or str); a CloseConnection event ends them."""
        parts: list = []
        while True:
            try:
                data = self.handler.rfile.read1(65536)
            except (OSError, ValueError):
                data = b""
            with self.lock:
                self.ws.receive_data(data or None)
                events = list(self.ws.events())
            for event in events:
                if isinstance(event, Ping):
                    self.send(event.response())
                elif isinstance(event, CloseConnection):
                    with self.lock:
                        if not self.closed:
                            try:
                                self._write(self.ws.send(event.response()))
                            except Exception:
                                pass
                            self.closed = True
                    yield event
                    return
                elif isinstance(event, Message):
                    parts.append(event.data)
                    if event.message_finished:
                        whole = b"".join(parts) if isinstance(event, BytesMessage) else "".join(parts)
                        parts = []
                        yield whole
            if not data:
                return


class TunnelRoutes:
    """The /v1/tcp area of the fake daemon."""

    def _configure(self) -> None:
        self.exposed: dict = {}
        # Whether a guest port nobody exposed is the loopback port of the same
        # number: the guest's processes are local processes, so what one of
        # them listens on is what a tunnel or a forward to that port reaches.
        self.guest_ports_are_local = False
        self.tunnel_plans: deque = deque()
        self.tunnels: list = []
        super()._configure()

    def expose(self, guest_port: int, local_port: int) -> None:
        """Guest port `guest_port` is the loopback service on `local_port`."""
        self.exposed[guest_port] = local_port

    def service_port(self, guest_port: int) -> Optional[int]:
        """The loopback port that serves guest port `guest_port`, or None."""
        local = self.exposed.get(guest_port)
        if local is None and self.guest_ports_are_local:
            local = guest_port
        return local

    def plan_tunnel(self, **kwargs) -> None:
        """The next tunnel connection follows this plan."""
        self.tunnel_plans.append(TunnelPlan(**kwargs))

    def _op_Tcp(self, request: RecordedRequest) -> Reply:
        query = dict(parse_qsl(request.query))
        try:
            port = int(query.get("port", ""))
        except ValueError:
            return Reply(400, json={"message": "port must be a number"})
        offered = [p.strip() for p in (request.header("Sec-WebSocket-Protocol") or "").split(",") if p.strip()]
        record = TunnelRecord(
            target=request.target,
            port=port,
            identity=query.get("identity") == "true",
            subprotocols=offered,
            authorization=request.header("Authorization"),
        )
        self.tunnels.append(record)
        plan = self.tunnel_plans.popleft() if self.tunnel_plans else TunnelPlan()
        return TunnelReply(record, plan)


class TunnelHandler(TransferHandler):
    """Serves a `TunnelReply` as a WebSocket; anything else as before."""

    def send_reply(self, request: RecordedRequest, reply: Reply, generation: int) -> None:
        if isinstance(reply, RelayReply):
            try:
                pipe_upgrade(self, reply, request)
            except OSError:
                self.close_connection = True
            return
        if not isinstance(reply, TunnelReply):
            super().send_reply(request, reply, generation)
            return
        request.status = 101
        self.close_connection = True
        raw = f"{self.command} {self.path} HTTP/1.1\r\n".encode("latin-1")
        for name, value in self.headers.items():
            raw += f"{name}: {value}\r\n".encode("latin-1")
        raw += b"\r\n"
        ws = _Socket(self)
        record = reply.record
        record.selected = SUBPROTOCOL if SUBPROTOCOL in record.subprotocols else None
        self.connection.settimeout(None)
        ws.accept(raw, record.selected)
        try:
            _serve(self.server.fake, ws, record, reply.plan, self.connection)
        except Exception:
            import traceback

            self.server.fake._note_error(traceback.format_exc())
        request.outcome = "replied"


def _dial(fake, port: int) -> Optional[socket.socket]:
    local = fake.service_port(port)
    if local is None:
        return None
    try:
        return socket.create_connection(("127.0.0.1", local), timeout=5)
    except OSError:
        return None


def _serve(fake, ws: _Socket, record: TunnelRecord, plan: TunnelPlan, connection) -> None:
    messages = ws.messages()
    noise = None
    sends_end = True
    if record.identity:
        vm_private = base64.b64decode(fake.identity_seed or "")
        host_public = base64.b64decode(fake.identity_host_public_key or "")
        noise = responder(vm_private, host_public, record.port)
        first = next((m for m in messages if isinstance(m, bytes)), None)
        if not isinstance(first, bytes):
            record.ending = "gone in the handshake"
            return
        record.message1_size = len(first)
        try:
            noise.read_message(first)
        except Exception:
            record.ending = "message 1 did not verify"
            ws.close(HANDSHAKE_REFUSED, "the identity handshake did not verify")
            return
        if plan.close_mid_handshake:
            code, reason = plan.close_mid_handshake
            record.ending = "closed mid-handshake"
            ws.close(code, reason)
            return
        payload = b"" if plan.capability is None else bytes([plan.capability])
        sends_end = plan.capability is not None and bool(plan.capability & 1)
        reply = noise.write_message(payload)
        if plan.impostor:
            reply = os.urandom(len(reply))
        ws.send(BytesMessage(data=reply))
        marker = next((m for m in messages if isinstance(m, bytes)), None)
        if not isinstance(marker, bytes):
            record.ending = "gone before the marker"
            return
        record.marker_size = len(marker)
        try:
            confirmed = noise.decrypt(marker) == READY_MARKER
        except Exception:
            confirmed = False
        if not confirmed:
            record.ending = "marker did not verify"
            ws.close(MARKER_REFUSED, "the ready marker did not verify")
            return

    if plan.close_before_marker:
        record.ending = "closed before the marker"
        ws.close(1000)
        return
    if plan.text_frame:
        ws.send(TextMessage(data="not a noise message"))
    if plan.oversize_frame:
        ws.send(BytesMessage(data=b"\0" * 65536))
    if plan.drop_tcp:
        record.ending = "dropped"
        try:
            connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        return

    service = _dial(fake, record.port)
    if service is None:
        record.ending = "nothing listens"
        ws.close(NOTHING_LISTENS, f"nothing listens on guest port {record.port}")
        return
    record.dialled = True
    service.settimeout(None)
    seal = (lambda data: noise.encrypt(data)) if noise else (lambda data: data)

    def service_to_host() -> None:
        while True:
            try:
                data = service.recv(32768)
            except OSError:
                data = b""
            if not data:
                break
            if not ws.send(BytesMessage(data=seal(data))):
                return
        if noise is not None and sends_end:
            ws.send(BytesMessage(data=seal(b"")))
        else:
            ws.close(1000)

    pump = threading.Thread(target=service_to_host, daemon=True)
    pump.start()
    if plan.stall_reader:
        time.sleep(plan.stall_reader)
    host_ended = False
    for message in messages:
        if isinstance(message, CloseConnection):
            break
        if isinstance(message, str):
            message = message.encode()
        if noise is not None:
            message = noise.decrypt(message)
            if not message:
                host_ended = True
                try:
                    service.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                continue
        try:
            service.sendall(message)
            record.to_service += len(message)
        except OSError:
            break
    record.ending = "host ended" if host_ended else "closed"
    try:
        service.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    pump.join(timeout=10)
    service.close()
