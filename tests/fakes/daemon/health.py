"""Health (GET /v1/health) and Schema (GET /v1/schema): what the daemon
reports about itself, its bootstrap, its disk and its hooks."""

from __future__ import annotations

import shutil
import time
from typing import Optional

from ..server import RecordedRequest, Reply
from .api import ROUTES, Area, refusal
from .process import EXEC_PHASES

POWEROFF_HEADER = "quorvel-poweroff-on-exit"
DEFAULT_USER_HEADER = "quorvel-default-user-configured"


class HealthRoutes(Area):
    """Serves Health and Schema; scripted with `not_bootstrapped_for`,
    `bootstrap` and `set_disk`."""

    def _configure(self) -> None:
        self.version = "0.9.0-fake"
        self.bootstrapped = True
        self._not_bootstrapped_polls: Optional[int] = None
        self._bootstrap_at: Optional[float] = None
        self.not_bootstrapped_status = 200
        self.identity_degraded = False
        self.identity_repaired = True
        self.identity_steps: list = []
        self.hooks: list = []
        self.hooks_dropped = 0
        self.disk_override: Optional[dict] = None
        self.disk_unknown = False
        self.health_extra: dict = {}
        self.health_headers: dict = {}
        super()._configure()

    # -- scripting ---------------------------------------------------------

    def not_bootstrapped_for(
        self, polls: Optional[int] = None, *, seconds: Optional[float] = None, status: int = 200
    ) -> None:
        """Report not bootstrapped for the next ``polls`` health reads (or for
        ``seconds``; neither: until `bootstrap`). Health answers ``status``
        meanwhile (200 with "bootstrapped": false, or e.g. 503); every other
        route answers 503."""
        with self._state:
            self.bootstrapped = False
            self._not_bootstrapped_polls = polls
            self._bootstrap_at = None if seconds is None else time.monotonic() + seconds
            self.not_bootstrapped_status = status

    def bootstrap(self) -> None:
        with self._state:
            self.bootstrapped = True
            self._not_bootstrapped_polls = None
            self._bootstrap_at = None

    def set_disk(self, *, available_bytes: Optional[int] = None, reserve_bytes: int = 0) -> None:
        """Report these numbers (None: measure); writes are refused with 507
        while available_bytes < reserve_bytes."""
        self.disk_override = {"available_bytes": available_bytes, "reserve_bytes": int(reserve_bytes)}

    def _is_bootstrapped(self, *, count: bool) -> bool:
        with self._state:
            if self.bootstrapped:
                return True
            if self._bootstrap_at is not None and time.monotonic() >= self._bootstrap_at:
                self.bootstrapped = True
                return True
            if self._not_bootstrapped_polls is not None:
                if self._not_bootstrapped_polls <= 0:
                    self.bootstrapped = True
                    return True
                if count:
                    self._not_bootstrapped_polls -= 1
            return False

    # -- serving ----------------------------------------------------------

    def health_body(self) -> dict:
        with self._state:
            execs = list(self.execs.values())
            bootstrapped = self.bootstrapped
        busy = any(ex.phase == "running" for ex in execs)
        if self.disk_unknown:
            disk = None
        else:
            measured = shutil.disk_usage(self.root).free
            override = self.disk_override or {}
            available = override.get("available_bytes")
            available = measured if available is None else int(available)
            reserve = int(override.get("reserve_bytes") or 0)
            disk = {
                "available_bytes": available,
                "reserve_bytes": reserve,
                "under_pressure": reserve > 0 and available < reserve,
            }
        body = {
            "version": self.version,
            "bootstrapped": bootstrapped,
            "disk": disk,
            "identity_degraded": self.identity_degraded,
            "identity_repaired": self.identity_repaired,
            "busy": busy,
            "execs": len(execs),
            "hooks": list(self.hooks),
            "hooks_dropped": self.hooks_dropped,
            "identity_steps": list(self.identity_steps),
            "image_env_keys": len(self.image_env) or None,
        }
        body.update(self.health_extra)
        return body

    def under_pressure(self) -> bool:
        disk = self.health_body()["disk"]
        return bool(disk and disk["under_pressure"])

    def _op_Health(self, request: RecordedRequest) -> Reply:
        ready = self._is_bootstrapped(count=True)
        headers = []
        if self.poweroff_capable:
            headers.append((POWEROFF_HEADER, "1"))
        if self.default_user is not None:
            headers.append((DEFAULT_USER_HEADER, "1"))
        headers.extend(self.health_headers.items())
        if not ready and self.not_bootstrapped_status != 200:
            reply = refusal(self.not_bootstrapped_status, "not_bootstrapped", "the run hook has not landed yet")
            reply.headers.extend(headers)
            return reply
        return Reply(200, json=self.health_body(), headers=headers)

    def _op_Schema(self, request: RecordedRequest) -> Reply:
        return Reply(
            200,
            json={
                "protocol": 1,
                "version": self.version,
                "routes": [f"{m} {p}" for m, p, _ in ROUTES],
                "events": ["output", "gap", "exit"],
                "phases": list(EXEC_PHASES),
            },
        )
