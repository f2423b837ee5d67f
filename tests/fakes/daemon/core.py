"""The daemon itself: one HTTPS server made of its areas (health, execs,
exec streams, files), with the checks every request passes first."""

from __future__ import annotations

import secrets
import ssl
import threading
from pathlib import Path
from typing import Any, Optional

from ..server import FakeServer, RecordedRequest, Reply, Router
from .api import ROUTES, UNAUTHENTICATED, Refused, refusal
from .exec_stream import ExecStreamRoutes
from .execs import ExecRoutes
from .files import FileRoutes
from .guest_paths import GuestPaths
from .health import HealthRoutes
from .proxy import ProxyAuthority
from .relay import RelayRoutes
from .transfer import TransferRoutes
from .tunnel import TunnelHandler, TunnelRoutes


class FakeDaemon(HealthRoutes, ExecRoutes, ExecStreamRoutes, FileRoutes, TransferRoutes, TunnelRoutes, RelayRoutes,
                 GuestPaths, FakeServer):
    """The guest daemon of one VM (see the package docstring)."""

    name = "rozovu"
    server_header = "rozovu-fake"
    handler_class = TunnelHandler  # a TransferHandler that also serves tunnels

    def __init__(
        self,
        tls_context: Optional[ssl.SSLContext] = None,
        *,
        root: Path,
        agent_token: Optional[str] = None,
        proxy: Optional[ProxyAuthority] = None,
        launch_env: Optional[dict] = None,
        name: Optional[str] = None,
        **kwargs: Any,
    ) -> None:
        super().__init__(None, tls_context=tls_context, **kwargs)
        if name:
            self.name = name
        self.agent_token = agent_token or secrets.token_hex(32)
        self.proxy = proxy
        self.launch_env: dict = dict(launch_env or {})
        # Set by GuestFleet for a VM's daemon: the VM record and what its launch delivered.
        self.vm: Any = None
        self.run_hook_payload: dict = {}
        self.identity_seed: Optional[str] = None
        self.identity_host_public_key: Optional[str] = None
        self.router = Router()
        for method, pattern, operation in ROUTES:
            self.router.add(method, pattern, operation)
        self._state = threading.RLock()
        self.execs: dict = {}
        self._make_guest_root(root)
        self._configure()

    # -- lifecycle ---------------------------------------------------------

    def stop(self) -> None:
        self.kill_all()
        super().stop()

    def reset(self) -> None:
        """Kill every exec, forget them, and put the settings back."""
        super().reset()
        self.kill_all()
        with self._state:
            self.execs.clear()
            self._configure()

    def kill_all(self) -> None:
        with self._state:
            execs = list(self.execs.values())
        for ex in execs:
            ex.shutdown()

    @property
    def endpoint(self) -> str:
        """What the control plane reports: host and port, no scheme."""
        return f"127.0.0.1:{self.port}"

    # -- the server hooks --------------------------------------------------

    def operations(self) -> list:
        return self.router.operations()

    def route(self, request: RecordedRequest):
        route, params = self.router.match(request.method, request.path)
        return (route.operation, params) if route else (None, {})

    def unknown_route(self, request: RecordedRequest) -> Reply:
        return refusal(404, "not_found", f"no route for {request.method} {request.path}")

    def internal_error(self, request: RecordedRequest, text: str) -> Reply:
        return refusal(500, "internal", "the fake daemon failed: " + text)

    def authenticate(self, request: RecordedRequest) -> Optional[Reply]:
        if self.powered_off:
            return Reply(None, drop="reset")
        if self.proxy is not None:
            refused = self.proxy.check(request)
            if refused is not None and refused.status == 502 and self.relay_port(request) is not None:
                request.operation = "Relay"  # another port of the VM, not the daemon
                return None
            if refused is not None:
                request.extra["refused_by"] = "proxy"
                return refused
        if request.operation is None or request.operation in UNAUTHENTICATED:
            return None
        if not self._is_bootstrapped(count=False):
            request.extra["refused_by"] = "daemon"
            return refusal(503, "not_bootstrapped", "the run hook has not landed yet; the control API is closed")
        if request.header("Authorization") != f"Bearer {self.agent_token}":
            request.extra["refused_by"] = "daemon"
            return refusal(401, "unauthorized", "missing or wrong agent token")
        return None

    def handle(self, request: RecordedRequest) -> Reply:
        try:
            return getattr(self, "_op_" + request.operation)(request)
        except Refused as err:
            return err.reply
