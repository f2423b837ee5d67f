"""The service's endpoint proxy in front of a VM's daemon."""

from __future__ import annotations

import time
from typing import Any, Optional

from ..server import RecordedRequest, Reply

DEFAULT_GUEST_PORT = 9000
PROXY_AUTH_HEADER = "X-aws-proxy-auth"
PROXY_PORT_HEADER = "X-aws-proxy-port"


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
