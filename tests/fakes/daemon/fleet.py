"""One daemon per VM of the fake control plane."""

from __future__ import annotations

import json as _json
import shutil
import ssl
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Callable, Optional

from .core import FakeDaemon
from .proxy import DEFAULT_GUEST_PORT, ProxyAuthority


class GuestFleet:
    """The daemons behind the fake control plane's VMs.

    `endpoint_for` is the service model's endpoint hook: the first time a VM
    needs an endpoint, a daemon is started for it. A launched VM's daemon
    takes its agent token, launch environment and identity material from the
    runHookPayload; without an agent token there it never bootstraps. A
    seeded VM (`ServiceModel.add_vm`) gets a daemon with a fresh token, as if
    its launch had happened earlier.
    """

    def __init__(self, tls_context: Optional[ssl.SSLContext], model: Any, base_dir: Optional[Path] = None) -> None:
        self.tls_context = tls_context
        self.model = model
        self._own_base = base_dir is None
        self.base_dir = Path(base_dir or tempfile.mkdtemp(prefix="quorvel-guests-"))
        self._lock = threading.Lock()
        self._daemons: dict = {}
        self._configurators: list = []

    def configure(self, fn: Callable[[FakeDaemon], None]) -> None:
        """Run ``fn(daemon)`` on every daemon started from now on (until reset)."""
        with self._lock:
            self._configurators.append(fn)

    def endpoint_for(self, vm: Any) -> str:
        launch = getattr(vm, "launch", None) or {}
        payload: dict = {}
        raw = launch.get("runHookPayload")
        if isinstance(raw, str):
            try:
                parsed = _json.loads(raw)
                payload = parsed if isinstance(parsed, dict) else {}
            except ValueError:
                payload = {}
        token = payload.get("agent_token") if isinstance(payload.get("agent_token"), str) else None
        env = payload.get("env") if isinstance(payload.get("env"), dict) else {}
        root = Path(tempfile.mkdtemp(prefix=vm.zarizov_id + "-", dir=self.base_dir))
        daemon = FakeDaemon(
            self.tls_context,
            root=root,
            agent_token=token if launch else None,
            proxy=ProxyAuthority(self.model, vm.zarizov_id, getattr(self.model, "guest_port", DEFAULT_GUEST_PORT)),
            launch_env={k: v for k, v in env.items() if isinstance(v, str)},
            name=f"rozovu-{vm.zarizov_id}",
        )
        daemon.vm = vm
        daemon.run_hook_payload = payload
        # A VM of a built image runs the daemon that image packed, with its ENV.
        version = self._image_version(vm)
        if version is not None:
            daemon.image_env = dict(getattr(version, "image_env", None) or {})
            daemon.daemon_sha256 = getattr(version, "daemon_sha256", None)
        daemon.identity_seed = payload.get("identity_seed")
        daemon.identity_host_public_key = payload.get("identity_host_public_key")
        if launch and token is None:
            daemon.bootstrapped = False  # the run hook never delivered a token
        else:
            daemon.hooks.append({"hook": "run", "fired_at": int(time.time()), "handler": None})
        with self._lock:
            configurators = list(self._configurators)
        for fn in configurators:
            fn(daemon)
        daemon.start()
        with self._lock:
            old = self._daemons.pop(vm.zarizov_id, None)
            self._daemons[vm.zarizov_id] = daemon
        if old is not None:
            old.stop()
        return daemon.endpoint

    def _image_version(self, vm: Any) -> Any:
        images = getattr(self.model, "images", {})
        image = images.get(getattr(vm, "image_arn", None))
        if image is None:
            return None
        for version in image.versions:
            if version.version == getattr(vm, "image_version", None):
                return version
        return None

    def for_vm(self, vm_or_id: Any) -> FakeDaemon:
        key = getattr(vm_or_id, "zarizov_id", vm_or_id)
        with self._lock:
            daemon = self._daemons.get(key)
        if daemon is None:
            raise AssertionError(f"no daemon serves {key}; known: {sorted(self._daemons)}")
        return daemon

    @property
    def daemons(self) -> list:
        with self._lock:
            return list(self._daemons.values())

    @property
    def last(self) -> FakeDaemon:
        daemons = self.daemons
        if not daemons:
            raise AssertionError("no VM has a daemon yet")
        return daemons[-1]

    def errors(self) -> list:
        return [f"{d.name}: {e}" for d in self.daemons for e in d.errors]

    def reset(self) -> None:
        """Stop every daemon (killing its processes) and forget configurators."""
        with self._lock:
            daemons = list(self._daemons.values())
            self._daemons.clear()
            self._configurators.clear()
        for daemon in daemons:
            daemon.stop()
            shutil.rmtree(daemon.root, ignore_errors=True)

    def stop(self) -> None:
        self.reset()
        if self._own_base:
            shutil.rmtree(self.base_dir, ignore_errors=True)
