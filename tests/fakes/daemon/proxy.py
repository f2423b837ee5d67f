"""The service's endpoint proxy in front of a VM's daemon."""

from __future__ import annotations

import time
from typing import Any, Optional

from ..server import RecordedRequest, Reply

DEFAULT_GUEST_PORT = 9000
PROXY_AUTH_HEADER = "X-aws-proxy-auth"
PROXY_PORT_HEADER = "X-aws-proxy-port"
SUBPROTOCOL_BASE = "lambda-dazoduve"
SUBPROTOCOL_AUTH = "lambda-dazoduve.authentication."
SUBPROTOCOL_PORT = "lambda-dazoduve.port."


class ProxyAuthority:
    """What the service's endpoint proxy checks before a request reaches a VM.

    Credentials are the ones the service model minted (CreateZarizovAuthToken)
    for ``zarizov_id``; the daemon listens on ``guest_port``.
    """

    def __init__(self, model: Any, zarizov_id: str, guest_port: int = DEFAULT_GUEST_PORT) -> None:
        self.model = model
        self.zarizov_id = zarizov_id
        self.guest_port = guest_port
        self.require_running = True

    def vm_state(self) -> Optional[str]:
        vm = self.model.vms.get(self.zarizov_id)
        return None if vm is None else vm.state

    def check(self, request: RecordedRequest) -> Optional[Reply]:
        state = self.vm_state()
        if self.require_running and state != "RUNNING":
            return Reply(502, json={"message": f"ZarizOV {self.zarizov_id} is {state or 'gone'}; nothing answers"})
        if (request.header("Upgrade") or "").lower() == "websocket" and not request.header(PROXY_AUTH_HEADER):
            return self.check_upgrade(request)
        value = request.header(PROXY_AUTH_HEADER)
        if not value:
            return Reply(401, json={"message": "Missing proxy credential"})
        with self.model.lock:
            token = self.model.auth_tokens.get(value)
        if token is None or token.zarizov_id != self.zarizov_id:
            return Reply(401, json={"message": "Invalid proxy credential"})
        if token.expires_at <= time.time():
            return Reply(401, json={"message": "Expired proxy credential"})
        raw_port = request.header(PROXY_PORT_HEADER)
        try:
            port = int(raw_port or "")
        except ValueError:
            port = 0
        if not 1 <= port <= 65535:
            return Reply(400, json={"message": f"{PROXY_PORT_HEADER} must name a guest port"})
        request.extra["proxy_port"] = port
        if not token.allows(port):
            return Reply(403, json={"message": "Access to port denied"})
        if port != self.guest_port:
            return Reply(502, json={"message": f"nothing listens on guest port {port}"})
        return None

    def check_upgrade(self, request: RecordedRequest) -> Optional[Reply]:
        """A WebSocket without the credential header carries credential and
        port as subprotocols; the proxy refuses one by dropping the
        connection, and relays /v1/tcp upgrades to the daemon."""
        offered = [p.strip() for p in (request.header("Sec-WebSocket-Protocol") or "").split(",") if p.strip()]
        credential = port_text = None
        for value in offered:
            if value.startswith(SUBPROTOCOL_AUTH):
                credential = value[len(SUBPROTOCOL_AUTH):]
            elif value.startswith(SUBPROTOCOL_PORT):
                port_text = value[len(SUBPROTOCOL_PORT):]
        refused = Reply(None, drop="close")
        if SUBPROTOCOL_BASE not in offered or not credential or port_text is None:
            request.extra["proxy_refusal"] = "missing subprotocols"
            return refused
        with self.model.lock:
            token = self.model.auth_tokens.get(credential)
        if token is None or token.zarizov_id != self.zarizov_id or token.expires_at <= time.time():
            request.extra["proxy_refusal"] = "credential"
            return refused
        try:
            port = int(port_text)
        except ValueError:
            port = 0
        if not 1 <= port <= 65535 or not token.allows(port):
            request.extra["proxy_refusal"] = "port"
            return refused
        request.extra["proxy_port"] = port
        if request.path != "/v1/tcp":
            request.extra["proxy_refusal"] = "route"
            return refused
        return None
