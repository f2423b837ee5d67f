"""The endpoint proxy's way to the VM's other ports: a request whose
X-aws-proxy-port names a port the test exposed (`expose`), or any port when
the guest's ports are local (`guest_ports_are_local`), is relayed to that
loopback service, HTTP by HTTP, an upgrade as a byte pipe; the proxy's
own headers never reach the service."""

from __future__ import annotations

import http.client
import select
import socket
import ssl
from typing import Optional

from ..server import RecordedRequest, Reply
from .proxy import PROXY_AUTH_HEADER, PROXY_PORT_HEADER

HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer", "upgrade",
              "content-length", "host"}
PROXY_HEADERS = {PROXY_AUTH_HEADER.lower(), PROXY_PORT_HEADER.lower()}


class RelayReply(Reply):
    """An upgrade relayed to an exposed service; the handler pipes it."""

    def __init__(self, port: int, tls: bool) -> None:
        super().__init__(101)
        self.port = port
        self.tls = tls


class RelayRoutes:
    """The relay area of the fake daemon (what the proxy does for other ports)."""

    def _configure(self) -> None:
        self.exposed_tls: set = set()
        super()._configure()

    def expose_https(self, guest_port: int, local_port: int) -> None:
        """Guest port `guest_port` is the HTTPS service on `local_port`."""
        self.expose(guest_port, local_port)
        self.exposed_tls.add(guest_port)

    def relay_port(self, request: RecordedRequest) -> Optional[int]:
        """The exposed port a proxied request addresses, when it is not the daemon's."""
        port = request.extra.get("proxy_port")
        if self.proxy is None or port is None or port == self.proxy.guest_port or self.service_port(port) is None:
            return None
        return port

    def _op_Relay(self, request: RecordedRequest) -> Reply:
        port = request.extra["proxy_port"]
        tls = port in self.exposed_tls
        if (request.header("Upgrade") or ""):
            return RelayReply(port, tls)
        if tls:
            conn = http.client.HTTPSConnection("127.0.0.1", self.service_port(port), timeout=30,
                                               context=ssl.create_default_context())
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.service_port(port), timeout=30)
        headers = {k: v for k, v in request.headers.items() if k.lower() not in HOP_BY_HOP | PROXY_HEADERS}
        try:
            conn.request(request.method, request.target, body=request.body or None, headers=headers)
            reply = conn.getresponse()
            body = reply.read()
        except OSError as err:
            return Reply(502, json={"message": f"the service on guest port {port} failed: {err}"})
        finally:
            conn.close()
        passed = [(k, v) for k, v in reply.getheaders() if k.lower() not in HOP_BY_HOP]
        return Reply(reply.status, body, headers=passed,
                     content_type=reply.getheader("Content-Type") or "application/octet-stream")


def pipe_upgrade(handler, reply: RelayReply, request: RecordedRequest) -> None:
    """Sends the upgrade request on to the service and copies bytes both ways."""
    fake = handler.server.fake
    service = socket.create_connection(("127.0.0.1", fake.service_port(reply.port)), timeout=30)
    if reply.tls:
        service = ssl.create_default_context().wrap_socket(service, server_hostname="127.0.0.1")
    head = f"{handler.command} {handler.path} HTTP/1.1\r\n"
    for name, value in handler.headers.items():
        if name.lower() not in PROXY_HEADERS:
            head += f"{name}: {value}\r\n"
    service.sendall((head + "\r\n").encode("latin-1"))
    client = handler.connection
    client.settimeout(None)
    service.settimeout(None)
    request.status = 101
    handler.close_connection = True
    ends = {client: service, service: client}
    # Nothing of the client's is buffered yet: it waits for the 101 first.
    # Until either side ends: an upgraded exchange ends as a whole.
    while True:
        ready = [s for s in (client, service) if isinstance(s, ssl.SSLSocket) and s.pending()]
        if not ready:
            ready, _, _ = select.select([client, service], [], [], 30)
            if not ready:
                break
        sock = ready[0]
        try:
            data = handler.rfile.read1(65536) if sock is client else sock.recv(65536)
        except (OSError, ValueError):
            data = b""
        if not data:
            break
        try:
            ends[sock].sendall(data)
        except OSError:
            break
    request.outcome = "replied"
    service.close()
