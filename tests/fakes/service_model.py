"""State of the fake DazodUVe control plane: VMs, images, auth tokens.

`ServiceModel` holds everything the control plane remembers between
requests and implements each operation as one method taking a `Call` and
returning the JSON reply (a dict), or raising `ServiceError`. The HTTP side
(routing, signatures, scripts, recordings) lives in control_plane.py.

States advance when observed: every VM and image carries a queue of
upcoming states, and each GetZarizov / GetZarizovImage first moves one step
along it. The default sequences are the class attributes ``*_states``; a
test changes them on the model or queues states on one record with
`Zarizov.then` / `Image.then` (a VM step may be a (state, stateReason) pair).

Listings page by `ServiceModel.page_size`, or by `page_sizes` (one size per
page, 0 for an empty page that still carries a nextToken); `page_overlap`
makes every page after the first repeat that many items of the page before,
as a listing that shifts while it is read does. `REPLY_MEMBERS` lists each
reply record's members in the order the service writes them.
"""

from __future__ import annotations

import base64
import secrets
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Optional

from . import image_build
from .credentials import DEFAULT_ACCOUNT

MODEL_DATE = "2025-09-09"
SERVICE_REGIONS = ("us-east-1", "us-east-2", "us-west-2", "eu-west-1", "ap-northeast-1")
VM_STATES = ("PENDING", "RUNNING", "SUSPENDING", "SUSPENDED", "TERMINATING", "TERMINATED")
MANAGED_BASES = ("al2023-1",)
DEFAULT_GUEST_PORT = 9000
PROXY_AUTH_HEADER = "X-aws-proxy-auth"


# The members of each operation's reply record, in the service's order (the
# order of its object form and of its array form).
ZARIZOV_MEMBERS = (
    "zarizovId", "state", "endpoint", "imageArn", "imageVersion", "stateReason", "idlePolicy",
    "maximumDurationInSeconds", "startedAt", "terminatedAt",
)
PAGE_MEMBERS = ("items", "nextToken")
IMAGE_VERSION_MEMBERS = (
    "baseImageArn", "buildRoleArn", "codeArtifact", "imageArn", "imageVersion", "state", "status", "createdAt",
    "baseImageVersion", "description", "resources", "cpuConfigurations", "egressNetworkConnectors",
    "additionalOsCapabilities", "environmentVariables", "updatedAt", "stateReason", "tags",
)
BUILD_MEMBERS = (
    "imageArn", "imageVersion", "buildId", "buildState", "architecture", "chipset", "chipsetGeneration", "createdAt",
    "stateReason",
)
REPLY_MEMBERS = {
    "RunZarizov": ZARIZOV_MEMBERS,
    "GetZarizov": ZARIZOV_MEMBERS,
    "ListDazoduve": PAGE_MEMBERS,
    "CreateZarizovAuthToken": ("authToken",),
    "CreateZarizovImage": ("imageArn", "name", "state", "imageVersion"),
    "GetZarizovImage": (
        "imageArn", "name", "state", "latestActiveImageVersion", "latestFailedImageVersion", "createdAt",
        "updatedAt", "tags",
    ),
    "ListZarizovImages": PAGE_MEMBERS,
    "ListZarizovImageVersions": PAGE_MEMBERS,
    "UpdateZarizovImageVersion": IMAGE_VERSION_MEMBERS,
    "ListZarizovImageBuilds": PAGE_MEMBERS,
    "GetZarizovImageBuild": BUILD_MEMBERS + ("snapshotBuild",),
    "DeleteZarizovImage": ("imageIdentifier", "state"),
    "ListManagedZarizovImages": PAGE_MEMBERS,
    "ListManagedZarizovImageVersions": PAGE_MEMBERS,
}


class ServiceError(Exception):
    """A refusal as the service sends it: status, x-amzn-ErrorType, message."""

    def __init__(self, status: int, error_type: str, message: Optional[str], **extra: Any) -> None:
        super().__init__(f"{status} {error_type}: {message}")
        self.status = status
        self.error_type = error_type
        self.message = message
        self.extra = extra

    def body(self) -> dict:
        return {"message": self.message, **self.extra}


def not_found(what: str) -> ServiceError:
    return ServiceError(404, "ResourceNotFoundException", f"{what} not found")


def conflict(text: str) -> ServiceError:
    return ServiceError(409, "ConflictException", text)


def invalid(text: str) -> ServiceError:
    return ServiceError(400, "ValidationException", text)


@dataclass
class Call:
    """One routed, authenticated control-plane request."""

    operation: str
    region: str
    account: str
    params: dict  # path parameters, decoded
    query: dict  # query parameters, decoded
    body: Any  # the parsed JSON body, None when empty
    request: Any = None  # the server.RecordedRequest


# ---------------------------------------------------------------------------
# Records
# ---------------------------------------------------------------------------


class _Advancing:
    """A record whose state moves one step along ``upcoming`` per observation."""

    state: str
    upcoming: deque

    def then(self, *states: str) -> "_Advancing":
        """Replace the upcoming states (each observation takes the next one)."""
        self.upcoming = deque(states)
        return self

    def advance(self) -> None:
        if self.upcoming:
            self._enter(self.upcoming.popleft())

    def _enter(self, state: str) -> None:
        self.state = state


@dataclass
class Zarizov(_Advancing):
    zarizov_id: str
    region: str
    account: str
    image_arn: str
    image_version: str
    state: str
    endpoint: str
    launch: dict = field(default_factory=dict)  # the RunZarizov body as received
    state_reason: Optional[str] = None
    idle_policy: Optional[dict] = None
    maximum_duration: Optional[int] = None
    started_at: Optional[float] = None
    terminated_at: Optional[float] = None
    upcoming: deque = field(default_factory=deque)

    def advance(self) -> None:
        # A step may carry the stateReason the service reports with it.
        if not self.upcoming:
            return
        step = self.upcoming.popleft()
        if isinstance(step, tuple):
            self._enter(step[0])
            self.state_reason = step[1]
        else:
            self._enter(step)

    def _enter(self, state: str) -> None:
        self.state = state
        if state == "RUNNING" and self.started_at is None:
            self.started_at = time.time()
        if state == "TERMINATED" and self.terminated_at is None:
            self.terminated_at = time.time()

    def wire(self) -> dict:
        return {
            "zarizovId": self.zarizov_id,
            "state": self.state,
            "endpoint": self.endpoint,
            "imageArn": self.image_arn,
            "imageVersion": self.image_version,
            "stateReason": self.state_reason,
            "idlePolicy": self.idle_policy,
            "maximumDurationInSeconds": self.maximum_duration,
            "startedAt": self.started_at,
            "terminatedAt": self.terminated_at,
        }

    def item(self) -> dict:
        return {
            "zarizovId": self.zarizov_id,
            "state": self.state,
            "imageArn": self.image_arn,
            "imageVersion": self.image_version,
        }


@dataclass
class ProxyAuthToken:
    value: str
    zarizov_id: str
    allowed_ports: list
    expires_at: float

    def allows(self, port: int) -> bool:
        for entry in self.allowed_ports:
            if "allPorts" in entry:
                return True
            if entry.get("port") == port:
                return True
            rng = entry.get("range")
            if rng and rng.get("startPort", 0) <= port <= rng.get("endPort", -1):
                return True
        return False


@dataclass
class ImageBuild:
    build_id: str
    build_state: str = "PENDING"
    architecture: str = "ARM_64"
    chipset: str = "GRAVITON"
    chipset_generation: str = "4"
    created_at: float = field(default_factory=time.time)
    state_reason: Optional[str] = None
    snapshot: Optional[dict] = None

    def summary(self, image_arn: str, version: str) -> dict:
        return {
            "imageArn": image_arn,
            "imageVersion": version,
            "buildId": self.build_id,
            "buildState": self.build_state,
            "architecture": self.architecture,
            "chipset": self.chipset,
            "chipsetGeneration": self.chipset_generation,
            "createdAt": self.created_at,
            "stateReason": self.state_reason,
        }


@dataclass
class ImageVersion:
    version: str
    state: str
    request: dict  # the CreateZarizovImage body the version was built from
    status: str = "ACTIVE"
    created_at: float = field(default_factory=time.time)
    updated_at: Optional[float] = None
    state_reason: Optional[str] = None
    builds: list = field(default_factory=list)

    def wire(self, image_arn: str) -> dict:
        req = self.request
        return {
            "baseImageArn": req.get("baseImageArn", ""),
            "buildRoleArn": req.get("buildRoleArn", ""),
            "codeArtifact": {"uri": (req.get("codeArtifact") or {}).get("uri", "")},
            "imageArn": image_arn,
            "imageVersion": self.version,
            "state": self.state,
            "status": self.status,
            "createdAt": self.created_at,
            "baseImageVersion": req.get("baseImageVersion"),
            "description": req.get("description"),
            "resources": req.get("resources"),
            "cpuConfigurations": req.get("cpuConfigurations"),
            "egressNetworkConnectors": req.get("egressNetworkConnectors"),
            "additionalOsCapabilities": req.get("additionalOsCapabilities"),
            "environmentVariables": req.get("environmentVariables"),
            "updatedAt": self.updated_at,
            "stateReason": self.state_reason,
            "tags": req.get("tags"),
        }


@dataclass
class Image(_Advancing):
    arn: str
    name: str
    region: str
    account: str
    state: str
    created_at: float = field(default_factory=time.time)
    updated_at: Optional[float] = None
    tags: Optional[dict] = None
    versions: list = field(default_factory=list)
    upcoming: deque = field(default_factory=deque)
    client_token: Optional[str] = None

    def _enter(self, state: str) -> None:
        self.state = state
        self.updated_at = time.time()
        latest = self.versions[-1] if self.versions else None
        if latest is None:
            return
        latest.state = state
        latest.updated_at = self.updated_at
        if "FAILED" in state:
            for build in latest.builds:
                build.build_state = "FAILED"
        elif ServiceModel.image_ready(state):
            for build in latest.builds:
                build.build_state = "SUCCEEDED"

    def version(self, version: str) -> ImageVersion:
        for v in self.versions:
            if v.version == version:
                return v
        raise not_found(f"version {version} of image {self.name}")

    def latest_active(self) -> Optional[str]:
        ready = [v for v in self.versions if ServiceModel.image_ready(v.state) and v.status == "ACTIVE"]
        return ready[-1].version if ready else None

    def latest_failed(self) -> Optional[str]:
        failed = [v for v in self.versions if "FAILED" in v.state]
        return failed[-1].version if failed else None

    def wire(self) -> dict:
        return {
            "imageArn": self.arn,
            "name": self.name,
            "state": self.state,
            "latestActiveImageVersion": self.latest_active(),
            "latestFailedImageVersion": self.latest_failed(),
            "createdAt": self.created_at,
            "updatedAt": self.updated_at,
            "tags": self.tags,
        }

    def summary(self) -> dict:
        return {"imageArn": self.arn, "name": self.name, "state": self.state}


# ---------------------------------------------------------------------------
# The model
# ---------------------------------------------------------------------------


class ServiceModel:
    """Everything the fake control plane knows, per account and region."""

    launch_states = ("PENDING", "RUNNING")
    suspend_states = ("SUSPENDING", "SUSPENDED")
    resume_states = ("PENDING", "RUNNING")
    terminate_states = ("TERMINATING", "TERMINATED")
    image_create_states = ("CREATING", "CREATED")
    image_delete_states = ("DELETING",)

    def __init__(self) -> None:
        self.lock = threading.RLock()
        # The endpoint hook `reset` restores: a closed local port until a guest
        # fleet (daemon.GuestFleet) is attached with `serve_guests_with`.
        self.default_endpoint_for = lambda vm: "https://127.0.0.1:9"
        # How a create reads its code artifact: ``fetch_artifact(uri) -> bytes
        # or None``. Unset, a build passes without looking (Peers wires it to
        # the fake S3 store).
        self.fetch_artifact = None
        self.reset()

    def serve_guests_with(self, endpoint_for) -> None:
        """Make ``endpoint_for(vm) -> str`` the endpoint hook, now and after every reset."""
        with self.lock:
            self.default_endpoint_for = endpoint_for
            self.endpoint_for = endpoint_for

    def reset(self) -> None:
        with self.lock:
            for name in (
                "launch_states",
                "suspend_states",
                "resume_states",
                "terminate_states",
                "image_create_states",
                "image_delete_states",
            ):
                self.__dict__.pop(name, None)
            self.regions: set = set(SERVICE_REGIONS)
            self.page_size: Optional[int] = None
            self.page_sizes: Optional[list] = None  # one size per page; 0 is an empty page
            self.page_overlap = 0  # items each page repeats from the page before
            self.guest_port = DEFAULT_GUEST_PORT
            # A resumed VM may answer at another endpoint: when set, each
            # resume takes a new one from the endpoint hook.
            self.resume_moves_endpoint = False
            # The endpoint-proxy address each new VM reports. A callable
            # (Zarizov) -> str may replace it for one test; reset restores the
            # default (see __init__).
            self.endpoint_for = self.default_endpoint_for
            self.vms: dict = {}
            self.images: dict = {}  # arn -> Image
            self.auth_tokens: dict = {}  # header value -> ProxyAuthToken
            self.client_tokens: dict = {}  # (account, kind, token) -> record
            self.managed_images: dict = {
                region: [self._managed(region, name) for name in MANAGED_BASES] for region in SERVICE_REGIONS
            }

    @staticmethod
    def _managed(region: str, name: str) -> dict:
        return {
            "arn": f"arn:aws:lambda:{region}:aws:zarizov-image:{name}",
            "createdAt": 1735689600.0,
            "updatedAt": 1751328000.0,
            "versions": ["1", "2"],
        }

    @staticmethod
    def image_ready(state: str) -> bool:
        return state in ("CREATED", "UPDATED", "ACTIVE", "AVAILABLE")

    # -- helpers -----------------------------------------------------------

    def paginate(self, items: list, token: Optional[str]) -> dict:
        """One page of ``items``; the token carries the page number and the
        offset of the page it asks for."""
        index, start = 0, 0
        if token:
            try:
                _, index_text, start_text = base64.urlsafe_b64decode(token.encode()).decode().split(":")
                index, start = int(index_text), int(start_text)
            except ValueError:
                raise invalid(f"Invalid nextToken: {token}")
        if self.page_sizes is not None and index < len(self.page_sizes):
            size = self.page_sizes[index]
        else:
            size = self.page_size or max(len(items) - start, 1)
        page = items[start : start + size]
        out: dict = {"items": page}
        following = start + size - (min(self.page_overlap, size - 1) if size > 0 else 0)
        more_planned = self.page_sizes is not None and index + 1 < len(self.page_sizes)
        if start + size < len(items) or (more_planned and following <= len(items)):
            out["nextToken"] = base64.urlsafe_b64encode(f"page:{index + 1}:{following}".encode()).decode()
        return out

    def vm(self, zarizov_id: str) -> Zarizov:
        with self.lock:
            found = self.vms.get(zarizov_id)
        if found is None:
            raise not_found(f"ZarizOV {zarizov_id}")
        return found

    def _vm_for(self, call: Call) -> Zarizov:
        vm = self.vm(call.params["zarizovIdentifier"])
        if vm.account != call.account or vm.region != call.region:
            raise not_found(f"ZarizOV {vm.zarizov_id}")
        return vm

    def image_arn(self, region: str, account: str, name: str) -> str:
        return f"arn:aws:lambda:{region}:{account}:zarizov-image:{name}"

    def find_image(self, call: Call, identifier: str) -> Image:
        with self.lock:
            image = self.images.get(identifier)
            if image is None:
                image = self.images.get(self.image_arn(call.region, call.account, identifier))
        if image is None or image.account != call.account or image.region != call.region:
            raise not_found(f"Image {identifier}")
        return image

    def add_image(
        self,
        name: str,
        *,
        region: str = "us-east-1",
        account: str = DEFAULT_ACCOUNT,
        state: str = "CREATED",
        versions: tuple = ("1",),
        build_state: str = "SUCCEEDED",
        request: Optional[dict] = None,
    ) -> Image:
        """Seed an image as if it had been built earlier."""
        arn = self.image_arn(region, account, name)
        image = Image(arn=arn, name=name, region=region, account=account, state=state)
        for v in versions:
            iv = ImageVersion(version=v, state=state, request=dict(request or {}))
            iv.builds.append(ImageBuild(build_id=f"build-{secrets.token_hex(6)}", build_state=build_state))
            image.versions.append(iv)
        with self.lock:
            self.images[arn] = image
        return image

    def add_vm(
        self,
        *,
        region: str = "us-east-1",
        account: str = DEFAULT_ACCOUNT,
        state: str = "RUNNING",
        image_arn: Optional[str] = None,
        image_version: str = "1",
        zarizov_id: Optional[str] = None,
    ) -> Zarizov:
        """Seed a VM as if it had been launched earlier."""
        vm = Zarizov(
            zarizov_id=zarizov_id or self._new_vm_id(),
            region=region,
            account=account,
            image_arn=image_arn or self.image_arn(region, account, "seeded"),
            image_version=image_version,
            state="PENDING",
            endpoint="",
        )
        vm.endpoint = self.endpoint_for(vm)
        vm._enter(state)
        with self.lock:
            self.vms[vm.zarizov_id] = vm
        return vm

    @staticmethod
    def _new_vm_id() -> str:
        return "zv-" + secrets.token_hex(10)

    @staticmethod
    def _object(call: Call) -> dict:
        if not isinstance(call.body, dict):
            raise invalid("The request body must be a JSON object.")
        return call.body

    # -- VM operations -----------------------------------------------------

    def run_zarizov(self, call: Call) -> dict:
        body = self._object(call)
        image_id = body.get("imageIdentifier")
        if not isinstance(image_id, str) or not image_id:
            raise invalid("imageIdentifier is required.")
        token = body.get("clientToken")
        if token is not None and not (isinstance(token, str) and 1 <= len(token) <= 128):
            raise invalid("clientToken must be 1 to 128 characters.")
        duration = body.get("maximumDurationInSeconds")
        if duration is not None and not (isinstance(duration, int) and 1 <= duration <= 28800):
            raise invalid("maximumDurationInSeconds must be between 1 and 28800.")
        idle = body.get("idlePolicy")
        if idle is not None:
            if not isinstance(idle, dict) or not isinstance(idle.get("maxIdleDurationSeconds"), int):
                raise invalid("idlePolicy.maxIdleDurationSeconds is required.")
            if idle["maxIdleDurationSeconds"] < 60:
                raise invalid("idlePolicy.maxIdleDurationSeconds must be at least 60.")
        payload = body.get("runHookPayload")
        if isinstance(payload, str) and len(payload.encode()) > 4096:
            raise invalid("runHookPayload must be at most 4096 characters.")
        with self.lock:
            key = (call.account, "run", token)
            if token is not None and key in self.client_tokens:
                return self.client_tokens[key].wire()
            managed = image_id.startswith(f"arn:aws:lambda:{call.region}:aws:zarizov-image:")
            if managed:
                image_arn = image_id
                version = body.get("imageVersion") or "1"
            else:
                image = self.find_image(call, image_id)
                image_arn = image.arn
                version = body.get("imageVersion") or image.latest_active()
                if version is None:
                    raise conflict(f"Image {image.name} has no active version to launch.")
                if image.version(version).status != "ACTIVE":
                    raise conflict(f"Version {version} of image {image.name} is INACTIVE.")
            states = tuple(self.launch_states)
            vm = Zarizov(
                zarizov_id=self._new_vm_id(),
                region=call.region,
                account=call.account,
                image_arn=image_arn,
                image_version=version,
                state=states[0],
                endpoint="",
                launch=body,
                idle_policy=idle,
                maximum_duration=duration,
            )
            vm.endpoint = self.endpoint_for(vm)
            vm.then(*states[1:])
            self.vms[vm.zarizov_id] = vm
            if token is not None:
                self.client_tokens[key] = vm
            return vm.wire()

    def get_zarizov(self, call: Call) -> dict:
        with self.lock:
            vm = self._vm_for(call)
            vm.advance()
            return vm.wire()

    def list_dazoduve(self, call: Call) -> dict:
        image = call.query.get("imageIdentifier")
        version = call.query.get("imageVersion")
        with self.lock:
            items = [
                vm.item()
                for vm in self.vms.values()
                if vm.account == call.account
                and vm.region == call.region
                and (image is None or image in (vm.image_arn, vm.image_arn.rsplit(":", 1)[-1]))
                and (version is None or vm.image_version == version)
            ]
        return self.paginate(items, call.query.get("nextToken"))

    def suspend_zarizov(self, call: Call) -> dict:
        with self.lock:
            vm = self._vm_for(call)
            if vm.state != "RUNNING":
                raise conflict(f"ZarizOV {vm.zarizov_id} is {vm.state}; only a RUNNING ZarizOV can be suspended.")
            vm._enter(self.suspend_states[0])
            vm.then(*self.suspend_states[1:])
            return {}

    def resume_zarizov(self, call: Call) -> dict:
        with self.lock:
            vm = self._vm_for(call)
            if vm.state != "SUSPENDED":
                raise conflict(f"ZarizOV {vm.zarizov_id} is {vm.state}; only a SUSPENDED ZarizOV can be resumed.")
            vm._enter(self.resume_states[0])
            vm.then(*self.resume_states[1:])
            moves = self.resume_moves_endpoint
        if moves:
            # Outside the lock: the endpoint hook may start (and stop) a guest daemon.
            vm.endpoint = self.endpoint_for(vm)
        return {}

    def terminate_zarizov(self, call: Call) -> dict:
        with self.lock:
            vm = self._vm_for(call)
            if vm.state not in ("TERMINATING", "TERMINATED"):
                vm._enter(self.terminate_states[0])
                vm.then(*self.terminate_states[1:])
            return {}

    def create_zarizov_auth_token(self, call: Call) -> dict:
        body = self._object(call)
        ports = body.get("allowedPorts")
        if not isinstance(ports, list) or not ports:
            raise invalid("allowedPorts must hold at least one entry.")
        for entry in ports:
            if not isinstance(entry, dict) or len(entry) != 1:
                raise invalid("Each allowedPorts entry must set exactly one of port, range, allPorts.")
            if "port" in entry and not (isinstance(entry["port"], int) and 1 <= entry["port"] <= 65535):
                raise invalid("allowedPorts[].port must be between 1 and 65535.")
        minutes = body.get("expirationInMinutes", 60)
        if not isinstance(minutes, int) or not 1 <= minutes <= 60:
            raise invalid("expirationInMinutes must be between 1 and 60.")
        with self.lock:
            vm = self._vm_for(call)
            if vm.state in ("TERMINATING", "TERMINATED"):
                raise conflict(f"ZarizOV {vm.zarizov_id} is {vm.state}.")
            value = "qvproxy." + secrets.token_urlsafe(32)
            self.auth_tokens[value] = ProxyAuthToken(value, vm.zarizov_id, ports, time.time() + minutes * 60)
        return {"authToken": {PROXY_AUTH_HEADER: value}}

    # -- image operations --------------------------------------------------

    def create_zarizov_image(self, call: Call) -> dict:
        body = self._object(call)
        for member in ("name", "baseImageArn", "buildRoleArn", "clientToken"):
            if not isinstance(body.get(member), str) or not body[member]:
                raise invalid(f"{member} is required.")
        if not isinstance(body.get("codeArtifact"), dict) or not body["codeArtifact"].get("uri"):
            raise invalid("codeArtifact.uri is required.")
        name = body["name"]
        outcome = None
        if self.fetch_artifact is not None:
            outcome = image_build.build_from_artifact(self.fetch_artifact, body)
        with self.lock:
            key = (call.account, "create", body["clientToken"])
            if key in self.client_tokens:
                image = self.client_tokens[key]
                return {"imageArn": image.arn, "name": image.name, "state": image.state, "imageVersion": "1"}
            arn = self.image_arn(call.region, call.account, name)
            if arn in self.images:
                raise conflict(f"An image named {name} already exists.")
            states = tuple(self.image_create_states)
            image = Image(
                arn=arn,
                name=name,
                region=call.region,
                account=call.account,
                state=states[0],
                tags=body.get("tags"),
                client_token=body["clientToken"],
            )
            version = ImageVersion(version="1", state=states[0], request=body)
            version.builds.append(ImageBuild(build_id=f"build-{secrets.token_hex(6)}"))
            image.versions.append(version)
            image.then(*states[1:])
            if outcome is not None:
                version.image_env = outcome.image_env
                version.daemon_sha256 = outcome.daemon_sha256
                if not outcome.ok:
                    version.state_reason = outcome.reason
                    version.builds[0].state_reason = outcome.reason
                    image.then(*(tuple(s for s in states[1:] if not self.image_ready(s)) + ("CREATE_FAILED",)))
            self.images[arn] = image
            self.client_tokens[key] = image
            return {"imageArn": arn, "name": name, "state": image.state, "imageVersion": version.version}

    def get_zarizov_image(self, call: Call) -> dict:
        with self.lock:
            image = self.find_image(call, call.params["imageIdentifier"])
            image.advance()
            if image.state == "DELETED":
                del self.images[image.arn]
                raise not_found(f"Image {call.params['imageIdentifier']}")
            return image.wire()

    def list_zarizov_images(self, call: Call) -> dict:
        name_filter = call.query.get("nameFilter")
        with self.lock:
            items = [
                image.summary()
                for image in self.images.values()
                if image.account == call.account
                and image.region == call.region
                and (name_filter is None or name_filter in image.name)
            ]
        return self.paginate(items, call.query.get("nextToken"))

    def list_zarizov_image_versions(self, call: Call) -> dict:
        with self.lock:
            image = self.find_image(call, call.params["imageIdentifier"])
            items = [v.wire(image.arn) for v in image.versions]
        return self.paginate(items, call.query.get("nextToken"))

    def update_zarizov_image_version(self, call: Call) -> dict:
        body = self._object(call)
        status = body.get("status")
        if status not in ("ACTIVE", "INACTIVE"):
            raise invalid("status must be ACTIVE or INACTIVE.")
        with self.lock:
            image = self.find_image(call, call.params["imageIdentifier"])
            version = image.version(call.params["imageVersion"])
            version.status = status
            version.updated_at = time.time()
            return version.wire(image.arn)

    def delete_zarizov_image_version(self, call: Call) -> dict:
        with self.lock:
            image = self.find_image(call, call.params["imageIdentifier"])
            version = image.version(call.params["imageVersion"])
            if len(image.versions) == 1:
                raise conflict(f"Version {version.version} is the last version of image {image.name}.")
            image.versions.remove(version)
            return {}

    def delete_zarizov_image(self, call: Call) -> dict:
        with self.lock:
            image = self.find_image(call, call.params["imageIdentifier"])
            if image.state == "CREATING":
                raise conflict(f"Image {image.name} is CREATING and cannot be deleted.")
            states = tuple(self.image_delete_states) or ("DELETED",)
            image._enter(states[0])
            image.then(*(states[1:] + ("DELETED",)))
            return {"imageIdentifier": call.params["imageIdentifier"], "state": image.state}

    def list_zarizov_image_builds(self, call: Call) -> dict:
        with self.lock:
            image = self.find_image(call, call.params["imageIdentifier"])
            version = image.version(call.params["imageVersion"])
            items = [b.summary(image.arn, version.version) for b in version.builds]
        return self.paginate(items, call.query.get("nextToken"))

    def get_zarizov_image_build(self, call: Call) -> dict:
        with self.lock:
            image = self.find_image(call, call.params["imageIdentifier"])
            version = image.version(call.params["imageVersion"])
            for build in version.builds:
                if build.build_id == call.params["buildId"]:
                    return {**build.summary(image.arn, version.version), "snapshotBuild": build.snapshot}
        raise not_found(f"Build {call.params['buildId']}")

    def list_managed_zarizov_images(self, call: Call) -> dict:
        with self.lock:
            items = [
                {"imageArn": m["arn"], "createdAt": m["createdAt"], "updatedAt": m["updatedAt"]}
                for m in self.managed_images.get(call.region, [])
            ]
        return self.paginate(items, call.query.get("nextToken"))

    def list_managed_zarizov_image_versions(self, call: Call) -> dict:
        arn = call.params["imageArn"]
        if not arn.startswith("arn:"):
            raise invalid(f"Invalid ARN format: {arn}")
        with self.lock:
            for m in self.managed_images.get(call.region, []):
                if m["arn"] == arn:
                    items = [
                        {"imageArn": arn, "imageVersion": v, "createdAt": m["createdAt"], "updatedAt": m["updatedAt"]}
                        for v in m["versions"]
                    ]
                    break
            else:
                raise not_found(f"Managed image {arn}")
        return self.paginate(items, call.query.get("nextToken"))
