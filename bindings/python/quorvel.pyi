# The type stub of the compiled module quorvel. Written by scripts/stubgen from
# the module itself and bindings/python/stub_types.txt; do not edit by hand.

import builtins
import os
from types import TracebackType
from typing import Any, Callable, ClassVar, Coroutine, Literal, Sequence, final

from typing_extensions import Self, TypeAlias

# A path: a str or an object whose os.fspath is a str.
_Path: TypeAlias = str | os.PathLike[str]
# Binary content: bytes, a bytearray, or a sequence of ints in 0..=255.
_Binary: TypeAlias = bytes | bytearray | Sequence[int]

__all__ = [
    "AgentSpec",
    "AgentVm",
    "BearerToken",
    "agent_constants",
    "install_agent_access",
    "install_agent_access_async",
    "installed_agents",
    "installed_agents_async",
    "mint_bedrock_token",
    "mint_bedrock_token_async",
    "mint_bedrock_token_with_credentials",
    "prompt_agent",
    "prompt_agent_async",
    "ControlPlane",
    "IdlePolicy",
    "ImageBuild",
    "ImageSummary",
    "ImageVersion",
    "Zarizov",
    "DazoduvEummary",
    "core_version",
    "Amount",
    "BudgetVerdict",
    "CostReport",
    "Duration",
    "EstimatedUsd",
    "LineItem",
    "RateTable",
    "ResidencyComparison",
    "SizeClass",
    "Total",
    "Unpriced",
    "build_unpriced_reason",
    "check_budget",
    "compare_residency",
    "cost_constants",
    "estimate_run",
    "run_report",
    "ExecStream",
    "ExecHandle",
    "ExecResult",
    "Exit",
    "Gap",
    "OutputChunk",
    "StdinAck",
    "BuildHookTimeout",
    "RunHookTimeout",
    "KeepAwake",
    "KeepAwakeReport",
    "NameRecord",
    "NameRegistry",
    "PreflightCheck",
    "PreflightReport",
    "preflight",
    "preflight_async",
    "ByteStream",
    "ExecProcess",
    "OutputGap",
    "ProvisionedRozovu",
    "provision_rozovu",
    "provision_rozovu_async",
    "provision_rozovu_report",
    "provision_rozovu_report_async",
    "Region",
    "BaseImage",
    "Detached",
    "EnsuredImage",
    "Image",
    "ManagedBaseVersion",
    "Sandbox",
    "TeardownReport",
    "egress_posture_for",
    "wrap_dockerfile",
    "ConnectionEnd",
    "PortForward",
    "PortForwardReport",
    "Tunnel",
    "TunnelIdentity",
    "TunnelReport",
    "HandlerOutcome",
    "Health",
    "HookObservation",
    "IdentityStep",
    "ProcGroup",
    "Session",
    "session_constants",
    "DownloadedFile",
    "SyncReport",
    "__version__",
    "ZarizovError",
    "UnexpectedError",
    "InvalidArgError",
    "RetryableError",
    "CredentialsError",
    "ProtocolError",
    "BuildWedgedError",
    "LaunchDiedError",
    "WindowClosedError",
    "PlatformError",
    "TimeoutError",
    "InterruptedError",
    "PreconditionError",
    "ExecFailedError",
]

__version__: str

@final
class AgentSpec:
    """One coding agent to put in a VM: its kind ("claude-code" or "codex"), an optional model override (a Bedrock inference-profile id) and an optional pinned CLI version."""
    def __new__(cls, agent: str, *, model: str | None = None, cli_version: str | None = None) -> Self: ...
    def __repr__(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    @staticmethod
    def claude_code(*, model: str | None = None, cli_version: str | None = None) -> AgentSpec:
        """The Claude Code spec."""
    @staticmethod
    def codex(*, model: str | None = None, cli_version: str | None = None) -> AgentSpec:
        """The Codex spec."""
    @property
    def agent(self) -> str:
        """The kind's name: "claude-code" or "codex"."""
    @property
    def model(self) -> str:
        """The model the agent uses: the override, or the kind's default."""
    @property
    def cli_version(self) -> str | None:
        """The pinned CLI version, or None for the registry's latest."""
    @property
    def headless_command(self) -> str:
        """The shell line a prompt is equivalent to, in mode "agent-default", with '<TASK>' where the task goes. The prompt itself passes the task as one argument of its own, never through a shell."""
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class AgentVm:
    """A VM with coding agents in it: a sandbox plus the agents it is built for (Claude Code alone unless told otherwise). The steps, one method each: an image with the agents in it; `launch`; `install_access`; `prompt` or `prompt_sync`; `terminate`. `sandbox` and `session` reach the same VM for suspend, resume, file transfers and any other exec."""
    def __new__(cls, region: Region, agents: Sequence[AgentSpec] | None = None) -> Self: ...
    def __repr__(self) -> str: ...
    @staticmethod
    def create_async(
        region: Region,
        agents: Sequence[AgentSpec] | None = None,
    ) -> Coroutine[Any, Any, AgentVm]:
        """The awaitable twin of the constructor: resolves to a new AgentVm."""
    @staticmethod
    def adopt(
        region: Region,
        zarizov_id: str,
        endpoint: str,
        agent_token: str,
        agents: Sequence[AgentSpec] | None = None,
        *,
        port: int | None = None,
    ) -> AgentVm:
        """An AgentVm for a VM another process launched (see `detach`), adopted as `Sandbox.adopt` does. `agents` states what the VM carries (Claude Code alone when None); `installed_agents(session)` reads it from the VM when unknown."""
    @staticmethod
    def adopt_async(
        region: Region,
        zarizov_id: str,
        endpoint: str,
        agent_token: str,
        agents: Sequence[AgentSpec] | None = None,
        *,
        port: int | None = None,
    ) -> Coroutine[Any, Any, AgentVm]:
        """The awaitable twin of `adopt`."""
    @staticmethod
    def from_name(
        region: Region,
        name: str,
        registry: NameRegistry,
        agents: Sequence[AgentSpec] | None = None,
        *,
        port: int | None = None,
    ) -> AgentVm:
        """Adopts the VM registered under `name` in `registry`, as `Sandbox.from_name` does (a name registered in another region, or none, is refused), with `agents` stating what it carries (Claude Code alone when None)."""
    @staticmethod
    def from_name_async(
        region: Region,
        name: str,
        registry: NameRegistry,
        agents: Sequence[AgentSpec] | None = None,
        *,
        port: int | None = None,
    ) -> Coroutine[Any, Any, AgentVm]:
        """The awaitable twin of `from_name`."""
    def launch(
        self,
        *,
        image_identifier: str,
        execution_role_arn: str | None = None,
        agent_token: str | None = None,
        client_token: str | None = None,
        max_idle_sec: int | None = None,
        suspended_sec: int | None = None,
        auto_resume: bool = False,
        max_duration_sec: int | None = None,
        image_version: str | None = None,
        egress_network_connectors: Sequence[str] | None = None,
        log_group: str | None = None,
        log_stream: str | None = None,
        disable_logging: bool = False,
        launch_env: dict[str, str] | None = None,
        shell: bool = False,
        ready_timeout: float | None = None,
    ) -> Session:
        """Launches the VM from `image_identifier` (an ARN, or a name resolved by one listing), waits until it runs and its daemon answers (`ready_timeout` seconds for RUNNING, 300 by default), and returns its Session. Egress is never off: without connectors (or with an empty list) the managed internet egress is asked for, with a list exactly those connectors are sent, and their VPC must reach Bedrock. A generated client token is named after the agent VM (run-agent-vm-claude-code-...)."""
    def launch_async(
        self,
        *,
        image_identifier: str,
        execution_role_arn: str | None = None,
        agent_token: str | None = None,
        client_token: str | None = None,
        max_idle_sec: int | None = None,
        suspended_sec: int | None = None,
        auto_resume: bool = False,
        max_duration_sec: int | None = None,
        image_version: str | None = None,
        egress_network_connectors: Sequence[str] | None = None,
        log_group: str | None = None,
        log_stream: str | None = None,
        disable_logging: bool = False,
        launch_env: dict[str, str] | None = None,
        shell: bool = False,
        ready_timeout: float | None = None,
    ) -> Coroutine[Any, Any, Session]:
        """The awaitable twin of `launch`. Cancelling it lets the launch run to its end, so a VM it started is still this object's to terminate."""
    def dockerfile(self) -> str:
        """The agent image's Dockerfile for this VM's agents and its sandbox's daemon port: the default Dockerfile with the agents' CLIs, the tools they expect and the user `agent` (uid and gid 1000, owning /workspace) spliced in. Nothing in it is a secret."""
    def image_name(self, *, binary: _Binary, build_role_arn: str, size: SizeClass | None = None) -> str:
        """The agent image's content-addressed name: the agent VM name, "-" and 12 hex digits of a hash over the daemon, the Dockerfile and the build settings. Another agent list, a CLI pin or another daemon port names another image; a model does not. `size` is the build's size class (0.5 vCPU and 1024 MiB when None). Makes no call."""
    def find_image(
        self,
        *,
        binary: _Binary,
        build_role_arn: str,
        size: SizeClass | None = None,
    ) -> str | None:
        """The ARN of an existing image named exactly `image_name` with these arguments, or None; one listing filtered by that name, every page read."""
    def find_image_async(
        self,
        *,
        binary: _Binary,
        build_role_arn: str,
        size: SizeClass | None = None,
    ) -> Coroutine[Any, Any, str | None]:
        """The awaitable twin of `find_image`."""
    def build_artifact(self, *, binary: _Binary, build_role_arn: str, size: SizeClass | None = None) -> bytes:
        """The zip artifact `build_image` expects at its `code_artifact_uri` (for example s3://<bucket>/<image_name>.zip): the agent Dockerfile and the daemon. Makes no call."""
    def build_image(
        self,
        *,
        binary: _Binary,
        code_artifact_uri: str,
        build_role_arn: str,
        size: SizeClass | None = None,
    ) -> Image:
        """Builds the agent image under its `image_name` from the artifact the caller uploaded to `code_artifact_uri`, waits until it is usable, and returns the Image; it becomes the image this VM's sandbox launches."""
    def build_image_async(
        self,
        *,
        binary: _Binary,
        code_artifact_uri: str,
        build_role_arn: str,
        size: SizeClass | None = None,
    ) -> Coroutine[Any, Any, Image]:
        """The awaitable twin of `build_image`. Cancelling it lets the build run to its end."""
    def ensure_image(
        self,
        *,
        binary: _Binary,
        build_role_arn: str,
        s3_bucket: str,
        size: SizeClass | None = None,
        s3_key_prefix: str | None = None,
    ) -> EnsuredImage:
        """Builds or reuses the agent image, as `Sandbox.ensure_image` does: a ready image of that name is returned at once, a building one awaited, a failed one deleted and rebuilt; a build uploads the artifact to s3://<s3_bucket>/<s3_key_prefix>/<name>/artifact.zip first. Returns the EnsuredImage."""
    def ensure_image_async(
        self,
        *,
        binary: _Binary,
        build_role_arn: str,
        s3_bucket: str,
        size: SizeClass | None = None,
        s3_key_prefix: str | None = None,
    ) -> Coroutine[Any, Any, EnsuredImage]:
        """The awaitable twin of `ensure_image`. Cancelling it lets the ensure run to its end."""
    def install_access(
        self,
        *,
        token: BearerToken | None = None,
        ttl_seconds: float | None = None,
    ) -> BearerToken:
        """Installs agent access for this VM's agents (see `install_agent_access`) and returns the token used. Without `token` one is minted for the VM's region with the default credential chain, living `ttl_seconds` (43200, the ceiling, when None); call again before its `expires_at` to refresh it."""
    def install_access_async(
        self,
        *,
        token: BearerToken | None = None,
        ttl_seconds: float | None = None,
    ) -> Coroutine[Any, Any, BearerToken]:
        """The awaitable twin of `install_access`."""
    def prompt(
        self,
        agent: str,
        task: str,
        *,
        timeout_sec: float | None = None,
        exec_id: str | None = None,
        permission_mode: str = 'agent-default',
        reap_group_on_exit: bool = False,
    ) -> ExecHandle:
        """Starts the agent's CLI once with `task` as user 1000 in /workspace and returns its ExecHandle without waiting. The task is passed as one argument, never through a shell; a task that is empty, holds a NUL, is longer than 131071 bytes or begins with "-" is refused before anything starts. `timeout_sec` is the daemon-side budget (none without it); `permission_mode` "unrestricted" gives the CLI its flag that skips permission checks."""
    def prompt_async(
        self,
        agent: str,
        task: str,
        *,
        timeout_sec: float | None = None,
        exec_id: str | None = None,
        permission_mode: str = 'agent-default',
        reap_group_on_exit: bool = False,
    ) -> Coroutine[Any, Any, ExecHandle]:
        """The awaitable twin of `prompt`. Cancelling it before the daemon answers may leave the task started; pass an `exec_id` to find it."""
    def prompt_sync(
        self,
        agent: str,
        task: str,
        *,
        timeout: float = 900.0,
        exec_id: str | None = None,
        permission_mode: str = 'agent-default',
        reap_group_on_exit: bool = False,
    ) -> ExecResult:
        """Runs the agent's CLI once with `task` (as `prompt` does, with `timeout` as the daemon-side budget), waits for it and acknowledges it, and returns the ExecResult. A task that hits its budget comes back timed out, with what it wrote: the wait allows the budget plus 60 s for the daemon to end it."""
    def prompt_sync_async(
        self,
        agent: str,
        task: str,
        *,
        timeout: float = 900.0,
        exec_id: str | None = None,
        permission_mode: str = 'agent-default',
        reap_group_on_exit: bool = False,
    ) -> Coroutine[Any, Any, ExecResult]:
        """The awaitable twin of `prompt_sync`. Cancelling it stops the wait; the task runs on in the VM until its budget ends."""
    def detach(self) -> Detached:
        """Hands the VM to another process without any AWS call: returns the `Detached` record `AgentVm.adopt` needs (with the same agents), and leaves this object inert."""
    def terminate(
        self,
        *,
        delete_image: bool = False,
        delete_log_group: bool = False,
        delete_attempts: int | None = None,
        delete_backoff: float | None = None,
        wait_for_terminated: bool | float = False,
    ) -> TeardownReport:
        """Tears the VM down best-effort, as `Sandbox.terminate` does, and returns the `TeardownReport`. It raises only for invalid options."""
    def terminate_async(
        self,
        *,
        delete_image: bool = False,
        delete_log_group: bool = False,
        delete_attempts: int | None = None,
        delete_backoff: float | None = None,
        wait_for_terminated: bool | float = False,
    ) -> Coroutine[Any, Any, TeardownReport]:
        """The awaitable twin of `terminate`. Cancelling it lets the teardown run to its end."""
    def __enter__(self) -> Self:
        """The agent VM itself."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: TracebackType | None = None,
    ) -> Literal[False]:
        """Terminates with the default options and discards the report. Never raises; an exception from the block propagates."""
    def __aenter__(self) -> Coroutine[Any, Any, Self]:
        """An awaitable that answers the agent VM itself."""
    def __aexit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: TracebackType | None = None,
    ) -> Coroutine[Any, Any, Literal[False]]:
        """The teardown of `__exit__`, awaited. Cancelling it lets the teardown run to its end."""
    @property
    def agents(self) -> list[AgentSpec]:
        """The agents, as a new list of AgentSpec copies with claude-code before codex."""
    @property
    def region(self) -> Region:
        """The region given at construction."""
    @property
    def sandbox(self) -> Sandbox:
        """The sandbox this VM drives, for suspend, resume, and the lifecycle getters."""
    @property
    def session(self) -> Session | None:
        """The VM's Session, held through its sandbox; None before a launch."""

@final
class BearerToken:
    """A short-lived Amazon Bedrock bearer token, minted locally from a presigned request. The text is a secret: the repr shows only its length."""
    def __repr__(self) -> str: ...
    def expose(self) -> str:
        """The token text, for a caller writing it into an environment itself. Keep it out of logs."""
    @property
    def expires_at(self) -> float:
        """When the service stops accepting it, in Unix seconds: the signing second plus the whole-second lifetime, or the signing credentials' expiry when that comes first."""
    @property
    def region(self) -> Region:
        """The region it was minted for."""

def agent_constants() -> dict[str, Any]:
    """The agents' fixed values as a new dict: the agent user's ids, the guest paths, the default image memory, prompt timeout and token lifetime, the default agent list and each kind's profile."""

def install_agent_access(session: Session, agents: Sequence[AgentSpec], token: BearerToken) -> None:
    """Writes agent access into the VM of `session`: /workspace/.agent-env (0600) with the token and each agent's model, Codex's configuration when Codex is among `agents`, and the marker /workspace/.agent-vm.json, then hands /workspace to the agent user (uid 1000). A token that has expired is refused before anything is written. Installing again with a fresh token is the refresh."""

def install_agent_access_async(
    session: Session,
    agents: Sequence[AgentSpec],
    token: BearerToken,
) -> Coroutine[Any, Any, None]:
    """The awaitable twin of `install_agent_access`."""

def installed_agents(session: Session) -> list[AgentSpec]:
    """The agents the VM of `session` was provisioned with, read from its marker /workspace/.agent-vm.json, in the marker's order."""

def installed_agents_async(session: Session) -> Coroutine[Any, Any, list[AgentSpec]]:
    """The awaitable twin of `installed_agents`."""

def mint_bedrock_token(region: Region, *, ttl_seconds: float | None = None) -> BearerToken:
    """Mints a Bedrock bearer token for `region` with the default AWS credential chain, locally (no call to Bedrock). `ttl_seconds` is between 1 and 43200 (the default); whole seconds count. The credentials' own expiry caps `expires_at`."""

def mint_bedrock_token_async(
    region: Region,
    *,
    ttl_seconds: float | None = None,
) -> Coroutine[Any, Any, BearerToken]:
    """The awaitable twin of `mint_bedrock_token`."""

def mint_bedrock_token_with_credentials(
    region: Region,
    *,
    access_key_id: str,
    secret_access_key: str,
    session_token: str | None = None,
    credentials_expires_at: float,
    ttl_seconds: float | None = None,
) -> BearerToken:
    """Mints a Bedrock bearer token from explicit credentials and their expiry (Unix seconds, as STS reports `Expiration`), without touching the process environment. No call is made."""

def prompt_agent(
    session: Session,
    agent: AgentSpec,
    task: str,
    *,
    timeout_sec: float | None = None,
    exec_id: str | None = None,
    permission_mode: str = 'agent-default',
    reap_group_on_exit: bool = False,
) -> ExecHandle:
    """Starts `agent`'s CLI once with `task` over `session`, as `AgentVm.prompt` does, for a process that holds only a Session; nothing checks which agents the VM carries. Returns the ExecHandle without waiting."""

def prompt_agent_async(
    session: Session,
    agent: AgentSpec,
    task: str,
    *,
    timeout_sec: float | None = None,
    exec_id: str | None = None,
    permission_mode: str = 'agent-default',
    reap_group_on_exit: bool = False,
) -> Coroutine[Any, Any, ExecHandle]:
    """The awaitable twin of `prompt_agent`. Cancelling it before the daemon answers may leave the task started; pass an `exec_id` to find it."""

@final
class ControlPlane:
    """The DazodUVe control plane of one region, by identifier: get, list, suspend, resume, terminate and wait for VMs; list, delete and inspect images, their versions and their builds. It keeps no lifecycle state, so it guards nothing a `Sandbox` would: the service refuses what it refuses. For a process that holds only an identifier. Every method has an awaitable `_async` twin with the same arguments."""
    def __new__(cls, region: Region) -> Self: ...
    def __repr__(self) -> str: ...
    @staticmethod
    def create_async(region: Region) -> Coroutine[Any, Any, ControlPlane]:
        """The awaitable twin of the constructor: resolves to a new ControlPlane."""
    def get(self, zarizov_id: str) -> Zarizov:
        """The VM as `GetZarizov` describes it now."""
    def get_async(self, zarizov_id: str) -> Coroutine[Any, Any, Zarizov]:
        """The awaitable twin of `get`."""
    def list(
        self,
        *,
        image_identifier: str | None = None,
        image_version: str | None = None,
    ) -> builtins.list[DazoduvEummary]:
        """Every VM `ListDazoduve` lists, over all pages, optionally only those of one image and version. An id listed on two pages is kept once, at its first place, with what the later page said."""
    def list_async(
        self,
        *,
        image_identifier: str | None = None,
        image_version: str | None = None,
    ) -> Coroutine[Any, Any, builtins.list[DazoduvEummary]]:
        """The awaitable twin of `list`."""
    def resume(self, zarizov_id: str) -> None:
        """`ResumeZarizov`. Returns once the service accepted the request; `wait_for_state` is the way to see RUNNING. A resume of a VM that ended before the resume, whatever ended it, raises `WindowClosedError`."""
    def resume_async(self, zarizov_id: str) -> Coroutine[Any, Any, None]:
        """The awaitable twin of `resume`. Cancelling it leaves the request running to its answer."""
    def suspend(self, zarizov_id: str) -> None:
        """`SuspendZarizov`. Returns once the service accepted the request; `wait_for_state` is the way to see SUSPENDED."""
    def suspend_async(self, zarizov_id: str) -> Coroutine[Any, Any, None]:
        """The awaitable twin of `suspend`. Cancelling it leaves the request running to its answer."""
    def terminate(self, zarizov_id: str) -> None:
        """`TerminateZarizov`. Returns once the service accepted the request; `wait_for_state` is the way to see TERMINATED."""
    def terminate_async(self, zarizov_id: str) -> Coroutine[Any, Any, None]:
        """The awaitable twin of `terminate`. Cancelling it leaves the request running to its answer."""
    def wait_for_state(
        self,
        zarizov_id: str,
        wanted: Sequence[str],
        *,
        fail_on: Sequence[str] | None = None,
        timeout: float = 300.0,
        poll_interval: float = 5.0,
    ) -> Zarizov:
        """Polls `GetZarizov` every `poll_interval` seconds until the state is one of `wanted` and returns the VM. Reaching one of `fail_on` first raises `LaunchDiedError` naming the state and `stateReason`; running past `timeout` seconds raises `TimeoutError`."""
    def wait_for_state_async(
        self,
        zarizov_id: str,
        wanted: Sequence[str],
        *,
        fail_on: Sequence[str] | None = None,
        timeout: float = 300.0,
        poll_interval: float = 5.0,
    ) -> Coroutine[Any, Any, Zarizov]:
        """The awaitable twin of `wait_for_state`. Cancelling it stops the polling and touches no VM."""
    def list_images(self) -> builtins.list[ImageSummary]:
        """Every image `ListZarizovImages` lists, over all pages, in the order listed."""
    def list_images_async(self) -> Coroutine[Any, Any, builtins.list[ImageSummary]]:
        """The awaitable twin of `list_images`."""
    def delete_image(
        self,
        identifier: str,
        *,
        attempts: int | None = None,
        backoff: float | None = None,
    ) -> bool:
        """Deletes the image, its extra versions first, retrying while the service refuses (an image still CREATING, or one a terminating VM holds): up to `attempts` attempts (default 20), `backoff` seconds apart (default 15). Returns True once the service took the deletion and False when every attempt failed or `identifier` is not one the service accepts. It does not raise for a refused or failed deletion, as a teardown's delete should not; argument errors still raise."""
    def delete_image_async(
        self,
        identifier: str,
        *,
        attempts: int | None = None,
        backoff: float | None = None,
    ) -> Coroutine[Any, Any, bool]:
        """The awaitable twin of `delete_image`. Cancelling it leaves the deletion, retries included, running to its end."""
    def get_image_build(self, identifier: str, version: str, build_id: str) -> ImageBuild:
        """One build as `GetZarizovImageBuild` describes it, with its snapshot sizes."""
    def get_image_build_async(
        self,
        identifier: str,
        version: str,
        build_id: str,
    ) -> Coroutine[Any, Any, ImageBuild]:
        """The awaitable twin of `get_image_build`."""
    def list_image_builds(self, identifier: str, version: str) -> builtins.list[ImageBuild]:
        """Every build of one image version, over all pages; listed builds carry no snapshot sizes."""
    def list_image_builds_async(
        self,
        identifier: str,
        version: str,
    ) -> Coroutine[Any, Any, builtins.list[ImageBuild]]:
        """The awaitable twin of `list_image_builds`."""
    def list_image_versions(self, identifier: str) -> builtins.list[ImageVersion]:
        """Every version of one image, over all pages."""
    def list_image_versions_async(self, identifier: str) -> Coroutine[Any, Any, builtins.list[ImageVersion]]:
        """The awaitable twin of `list_image_versions`."""
    def set_image_version_status(self, identifier: str, version: str, status: str) -> ImageVersion:
        """`UpdateZarizovImageVersion` to "ACTIVE" or "INACTIVE", returning the version as read back. "INACTIVE" is the non-destructive retire: `RunZarizov` refuses the version, running VMs keep running, and the version's readback stays. A readback that does not show the status asked for raises `PlatformError`."""
    def set_image_version_status_async(
        self,
        identifier: str,
        version: str,
        status: str,
    ) -> Coroutine[Any, Any, ImageVersion]:
        """The awaitable twin of `set_image_version_status`. Cancelling it leaves the request running up to its readback."""
    @property
    def region(self) -> Region:
        """The region this client calls."""

@final
class IdlePolicy:
    """The idle policy the service reports a VM is running under."""
    def __repr__(self) -> str: ...
    @property
    def max_idle_sec(self) -> int:
        """`maxIdleDurationSeconds`: inbound-traffic silence before an auto-suspend."""
    @property
    def suspended_sec(self) -> int:
        """`suspendedDurationSeconds`: how long a suspended VM lasts before it is terminated."""
    @property
    def auto_resume(self) -> bool:
        """`autoResumeEnabled`: whether a request to a suspended VM resumes it."""

@final
class ImageBuild:
    """One build of an image version. There is one build per Graviton generation, so a version's builds differ in `chipset_generation`; `get_image_build` adds the snapshot sizes the listing lacks."""
    def __repr__(self) -> str: ...
    @property
    def image_arn(self) -> str:
        """The image."""
    @property
    def image_version(self) -> str:
        """The image version."""
    @property
    def build_id(self) -> str:
        """The build's id: what `get_image_build` takes, and nothing else in the API mints one."""
    @property
    def build_state(self) -> str:
        """`buildState`, as the service spells it."""
    @property
    def architecture(self) -> str:
        """As reported."""
    @property
    def chipset(self) -> str:
        """As reported."""
    @property
    def chipset_generation(self) -> str:
        """As reported; distinguishes the builds of one version."""
    @property
    def state_reason(self) -> str | None:
        """Why the build is in this state, when the service said: where a failed build's reason lives."""
    @property
    def created_at(self) -> float:
        """Unix seconds."""
    @property
    def memory_snapshot_size_in_bytes(self) -> int | None:
        """`snapshotBuild.memorySnapshotSizeInBytes`, from `get_image_build` only, and only when the service reported it."""
    @property
    def code_install_size_in_bytes(self) -> int | None:
        """`snapshotBuild.codeInstallSizeInBytes`, from `get_image_build` only."""
    @property
    def disk_snapshot_size_in_bytes(self) -> int | None:
        """`snapshotBuild.diskSnapshotSizeInBytes`, from `get_image_build` only."""

@final
class ImageSummary:
    """One `ListZarizovImages` item: an image's ARN, name and state."""
    def __repr__(self) -> str: ...
    @property
    def image_arn(self) -> str:
        """The image ARN."""
    @property
    def name(self) -> str:
        """The image name."""
    @property
    def state(self) -> str:
        """As the service spells it, such as "CREATING" or "CREATED"."""

@final
class ImageVersion:
    """One image version as `ListZarizovImageVersions` or `UpdateZarizovImageVersion` reads it back: its build state, whether `RunZarizov` launches it, and what it was built with."""
    def __repr__(self) -> str: ...
    @property
    def image_arn(self) -> str:
        """The image ARN."""
    @property
    def image_version(self) -> str:
        """The version, as the service spells it."""
    @property
    def state(self) -> str:
        """The version's build state, as the service spells it."""
    @property
    def status(self) -> str:
        """"ACTIVE" (`RunZarizov` launches it) or "INACTIVE" (it refuses; running VMs keep running)."""
    @property
    def is_active(self) -> bool:
        """Whether `status` is exactly "ACTIVE"."""
    @property
    def state_reason(self) -> str | None:
        """Usually absent: a failed build's reason is on its build."""
    @property
    def created_at(self) -> float:
        """Unix seconds."""
    @property
    def updated_at(self) -> float | None:
        """Unix seconds, when the service reported it."""
    @property
    def base_image_arn(self) -> str:
        """The managed base the version was built on."""
    @property
    def base_image_version(self) -> str | None:
        """The base version the build used, as the service spells it."""
    @property
    def build_role_arn(self) -> str:
        """The role the build ran as."""
    @property
    def code_artifact_uri(self) -> str:
        """`codeArtifact.uri`, the artifact the version was built from."""
    @property
    def description(self) -> str | None:
        """The version's description, when it has one."""
    @property
    def minimum_memory_mib(self) -> int | None:
        """`minimumMemoryInMiB` of the first `resources` member; None when the list is absent or empty."""
    @property
    def egress_network_connectors(self) -> list[str] | None:
        """The egress network connectors, when the service reported them."""
    @property
    def additional_os_capabilities(self) -> list[str] | None:
        """The additional OS capabilities, when the service reported them."""
    @property
    def environment_variables(self) -> dict[str, str] | None:
        """A new dict of the version's environment variables, or None."""
    @property
    def tags(self) -> dict[str, str] | None:
        """A new dict of the version's tags, or None."""

@final
class Zarizov:
    """A ZarizOV as `GetZarizov` last described it."""
    def __repr__(self) -> str: ...
    @property
    def id(self) -> str:
        """`zarizovId`."""
    @property
    def state(self) -> str:
        """One of "PENDING", "RUNNING", "SUSPENDING", "SUSPENDED", "TERMINATING", "TERMINATED", as the service spells it."""
    @property
    def state_reason(self) -> str | None:
        """Why the VM is in this state, when the service said."""
    @property
    def endpoint(self) -> str:
        """The proxy endpoint; paired with the agent token in `Session.attach`."""
    @property
    def image_arn(self) -> str:
        """The image the VM runs."""
    @property
    def image_version(self) -> str:
        """The image version the VM runs."""
    @property
    def idle_policy(self) -> IdlePolicy | None:
        """A new `IdlePolicy` with what the service reported; None when it sent none."""
    @property
    def maximum_duration_seconds(self) -> int | None:
        """`maximumDurationInSeconds`; suspended time counts toward it."""
    @property
    def started_at(self) -> float | None:
        """When the VM first started, in Unix seconds; None when the service did not say."""
    @property
    def terminated_at(self) -> float | None:
        """When the VM terminated, once it has, in Unix seconds."""

@final
class DazoduvEummary:
    """One `ListDazoduve` item: narrower than `Zarizov`, with no endpoint or reason."""
    def __repr__(self) -> str: ...
    @property
    def id(self) -> str:
        """`zarizovId`."""
    @property
    def state(self) -> str:
        """As the service spells it."""
    @property
    def image_arn(self) -> str:
        """The image."""
    @property
    def image_version(self) -> str:
        """The image version."""

def core_version() -> str:
    """The version of the core client library, not of the binding layer, for a doctor or manifest command to report."""

@final
class Amount:
    """What a line item costs: an estimate from published rates, or unpriced with its reason."""
    def __repr__(self) -> str: ...
    def __str__(self) -> str: ...
    @property
    def kind(self) -> str:
        """"estimated-usd" or "unpriced"."""
    @property
    def usd(self) -> EstimatedUsd | None:
        """The estimate, or None when unpriced."""
    @property
    def unpriced(self) -> Unpriced | None:
        """Why there is no estimate, or None when priced."""

@final
class BudgetVerdict:
    """A report's total held against a ceiling. A lower-bound total is judged by its floor, and the verdict says so."""
    def __repr__(self) -> str: ...
    def render(self) -> str:
        """The verdict in one line."""
    def to_dict(self) -> dict[str, Any]:
        """The verdict as a dict of JSON values."""
    @property
    def max_usd(self) -> EstimatedUsd:
        """The ceiling, exactly as parsed."""
    @property
    def on_breach(self) -> str:
        """"warn" or "abort"."""
    @property
    def floor(self) -> EstimatedUsd:
        """The report's exact total, or the floor of a lower bound."""
    @property
    def is_lower_bound(self) -> bool:
        """Whether the report's total is a lower bound."""
    @property
    def basis(self) -> str:
        """"exact" or "lower-bound"."""
    @property
    def unpriced_phases(self) -> list[str]:
        """The phases of the unpriced items, sorted, each once."""
    @property
    def breached(self) -> bool:
        """The floor is strictly above the ceiling."""
    @property
    def aborts(self) -> bool:
        """Breached, and the judgement on a breach is "abort"."""
    @property
    def overage(self) -> EstimatedUsd | None:
        """The floor minus the ceiling, or None when not breached."""

@final
class CostReport:
    """One sandbox's lifecycle, or a plan for one, attributed to phases and billing lines, and its total. Dollars are estimates from published rates; only Cost Explorer knows the bill."""
    def __repr__(self) -> str: ...
    def __str__(self) -> str: ...
    def by_phase(self, phase: str) -> list[LineItem]:
        """The items of the phase named exactly `phase`, in report order."""
    def render(self) -> str:
        """The report as text: label, rates, any staleness warning, one line per item, the total."""
    def to_dict(self) -> dict[str, Any]:
        """The report as a dict of JSON values."""
    @property
    def label(self) -> str:
        """The report's label."""
    @property
    def size(self) -> SizeClass:
        """The size class priced."""
    @property
    def rates(self) -> RateTable:
        """A copy of the rate table used."""
    @property
    def items(self) -> list[LineItem]:
        """Every item, in report order."""
    @property
    def priced(self) -> list[LineItem]:
        """The items with an estimate, in report order."""
    @property
    def unpriced(self) -> list[LineItem]:
        """The items with no published rate, in report order."""
    @property
    def total(self) -> Total:
        """The report's total."""
    @property
    def complete(self) -> bool:
        """No item is unpriced."""
    @property
    def fully_measured(self) -> bool:
        """At least one item carries a duration and every duration carried is measured."""
    @property
    def staleness(self) -> str | None:
        """The rate table's staleness warning on the day the report was built, or None."""

@final
class Duration:
    """Seconds that say whether a clock read them (measured) or someone assumed them (projected)."""
    def __repr__(self) -> str: ...
    def __str__(self) -> str: ...
    @staticmethod
    def measured(seconds: float) -> Duration:
        """Seconds a clock read. Refused when not finite, negative, or 2^64 or more."""
    @staticmethod
    def projected(seconds: float) -> Duration:
        """Seconds assumed rather than timed. Refused like `measured`."""
    @property
    def seconds(self) -> float:
        """Seconds plus nanoseconds / 10^9, as a float."""
    @property
    def provenance(self) -> str:
        """"measured" or "projected"."""
    @property
    def is_measured(self) -> bool:
        """True only for a measured duration."""

@final
class EstimatedUsd:
    """Dollars derived from published rates: an estimate, not the bill. It has no numeric conversion and no arithmetic; convert the `amount` string yourself."""
    def __repr__(self) -> str: ...
    def __str__(self) -> str: ...
    @property
    def amount(self) -> str:
        """The exact decimal amount."""
    @property
    def display_amount(self) -> str:
        """The amount rounded to 2 places from one dollar up and to 6 below."""

@final
class LineItem:
    """One lifecycle phase's use of one billing line: the quantity consumed, its unit, and an estimate or the reason there is none."""
    def __repr__(self) -> str: ...
    def __str__(self) -> str: ...
    def to_dict(self) -> dict[str, Any]:
        """The item as a dict of JSON values."""
    @property
    def phase(self) -> str:
        """The lifecycle phase."""
    @property
    def line(self) -> str | None:
        """The billing line, or None for the image build, which has no published rate."""
    @property
    def quantity(self) -> str:
        """The exact decimal quantity."""
    @property
    def display_quantity(self) -> str:
        """The quantity rounded to 6 places, trailing zeros removed."""
    @property
    def unit(self) -> str:
        """The quantity's unit."""
    @property
    def amount(self) -> Amount:
        """The estimate or its absence."""
    @property
    def duration(self) -> Duration | None:
        """The duration the quantity comes from, or None."""
    @property
    def note(self) -> str:
        """How the figure was reached."""

@final
class RateTable:
    """The published DazodUVe prices of one region, as read from the public Lambda pricing page on one day, and when they go stale. Rates are exact decimal strings."""
    def __repr__(self) -> str: ...
    @staticmethod
    def pinned() -> RateTable:
        """The rate table this client ships with."""
    def age_days(self) -> int:
        """Days from the retrieval date to today (UTC); negative for a clock behind it."""
    def staleness(self) -> str | None:
        """The staleness warning, or None while the table is at most 90 days old."""
    @property
    def region(self) -> str:
        """The region name the rates are for."""
    @property
    def source_url(self) -> str:
        """Where the rates were read."""
    @property
    def retrieved(self) -> str:
        """The day the rates were read, as YYYY-MM-DD."""
    @property
    def vcpu_second(self) -> str:
        """Dollars per vCPU-second, exact."""
    @property
    def gb_second(self) -> str:
        """Dollars per GB-second, exact."""
    @property
    def storage_gb_month(self) -> str:
        """Dollars per GB-month of snapshot storage, exact."""
    @property
    def snapshot_read_gb(self) -> str:
        """Dollars per GB of snapshot read (launch or resume), exact."""
    @property
    def snapshot_write_gb(self) -> str:
        """Dollars per GB of snapshot written (suspend), exact."""
    @property
    def per_request(self) -> str:
        """Billing is per second with no per-request charge."""
    @property
    def minimum_retention_seconds(self) -> float:
        """Snapshot storage bills at least this many seconds."""
    @property
    def bills_vcpu_and_memory_separately(self) -> bool:
        """vCPU and memory are two line items."""
    @property
    def free_tier(self) -> bool:
        """No free tier is published for this service."""
    @property
    def minimum_billing_increment_sec(self) -> None:
        """None: no minimum billing increment is published, so nothing rounds a duration up."""

@final
class ResidencyComparison:
    """One hold time priced both ways, left running or suspended with its snapshot stored, with the cost of each suspend/resume cycle and the hold at which suspending starts to pay."""
    def __str__(self) -> str: ...
    def per_cycle(self) -> EstimatedUsd:
        """One snapshot write plus one read of the class's baseline."""
    def break_even_seconds(self) -> str:
        """The hold from which suspending costs less, as an exact decimal."""
    def break_even_seconds_float(self) -> float:
        """The same hold as a float."""
    def render(self) -> str:
        """The comparison in five lines."""
    @property
    def size(self) -> SizeClass:
        """The size class compared."""
    @property
    def hold(self) -> Duration:
        """The hold, projected: a comparison is hypothetical."""
    @property
    def cycles(self) -> int:
        """Suspend/resume cycles in the suspended report."""
    @property
    def running(self) -> CostReport:
        """The report of the VM left running for the hold."""
    @property
    def suspended(self) -> CostReport:
        """The report of the VM suspended for the hold."""
    @property
    def ratio(self) -> str:
        """How many times more the running VM costs, as an exact decimal."""

@final
class SizeClass:
    """One of the five documented size classes: the baseline a VM is billed by while it runs, and the fixed peak provisioned from the start (what the guest reports)."""
    def __repr__(self) -> str: ...
    def __str__(self) -> str: ...
    @staticmethod
    def from_baseline_mib(mib: int) -> SizeClass:
        """The class whose baseline MiB is exactly `mib`; any other figure is refused with InvalidArgError."""
    @staticmethod
    def from_request(cpus: float | None = None, memory_mib: int | None = None) -> SizeClass:
        """The smallest class whose baseline covers the request; the default class when nothing is requested."""
    @staticmethod
    def default_class() -> SizeClass:
        """The class with a 2048 MiB baseline: a smaller one fixes the guest's ceiling at 2 GB or less."""
    @staticmethod
    def all() -> list[SizeClass]:
        """The five classes, smallest first."""
    def describe(self) -> str:
        """The baseline and the peak in one line."""
    @property
    def baseline_mib(self) -> int:
        """The memory baseline in MiB, billed while running."""
    @property
    def peak_mib(self) -> int:
        """The memory ceiling in MiB, what the guest reports."""
    @property
    def baseline_vcpu(self) -> float:
        """The vCPU baseline, billed while running."""
    @property
    def peak_vcpu(self) -> float:
        """The vCPU ceiling."""
    @property
    def baseline_gb(self) -> float:
        """The memory baseline in GB (MiB / 1024); the GB-second rate multiplies this, never the peak."""
    @property
    def peak_gb(self) -> float:
        """The memory ceiling in GB (MiB / 1024)."""

@final
class Total:
    """The sum of a report: exact when every item is priced, else at least the sum of the priced items, with the reasons the rest are not."""
    def __repr__(self) -> str: ...
    def __str__(self) -> str: ...
    @property
    def floor(self) -> EstimatedUsd:
        """The exact sum, or the floor of a lower bound."""
    @property
    def is_lower_bound(self) -> bool:
        """Whether some item is unpriced, so the true figure is larger."""
    @property
    def unpriced_reasons(self) -> list[str]:
        """The unpriced items' reasons in report order."""

@final
class Unpriced:
    """No estimate, because no rate is published. Unpriced is not zero: zero is a claim about the bill, unpriced a claim about the documentation."""
    def __repr__(self) -> str: ...
    def __str__(self) -> str: ...
    @property
    def reason(self) -> str:
        """Why there is no estimate."""

def build_unpriced_reason() -> str:
    """The reason every unpriced image-build line carries."""

def check_budget(report: CostReport, max_usd: str, on_breach: str) -> BudgetVerdict:
    """Holds the report's total against `max_usd` (a decimal string). `on_breach` is "warn" or "abort", with no default; a breach under "abort" is reported in the verdict, never raised."""

def compare_residency(
    size: SizeClass,
    hold_seconds: float,
    cycles: int = 1,
    *,
    rates: RateTable | None = None,
) -> ResidencyComparison:
    """Prices a hold left running and suspended, with the cost of each suspend/resume cycle and the break-even hold."""

def cost_constants() -> dict[str, Any]:
    """The cost model's documented facts and closed sets, as a new dict."""

def estimate_run(
    size: SizeClass,
    *,
    running_seconds: float = 0.0,
    suspended_seconds: float = 0.0,
    image_gb: float | None = None,
    image_retained_seconds: float | None = None,
    suspend_resume_cycles: int = 0,
    snapshot_gb: float | None = None,
    launched: bool | None = None,
    label: str | None = None,
    rates: RateTable | None = None,
) -> CostReport:
    """A cost report from projected seconds, before anything is spent."""

def run_report(
    size: SizeClass,
    *,
    running: Duration | None = None,
    suspended: Duration | None = None,
    image_build: Duration | None = None,
    image_gb: float | None = None,
    image_retained: Duration | None = None,
    suspend_resume_cycles: int = 0,
    snapshot_gb: float | None = None,
    launched: bool | None = None,
    label: str | None = None,
    rates: RateTable | None = None,
) -> CostReport:
    """A cost report from durations that were timed or assumed, each carrying its provenance."""

@final
class ExecStream:
    """The output events of one exec: OutputChunk, Gap and finally Exit. Iterate it with `for` or `async for`."""
    def __iter__(self) -> Self: ...
    def __next__(self) -> OutputChunk | Gap | Exit: ...
    def __aiter__(self) -> Self: ...
    def __anext__(self) -> Coroutine[Any, Any, OutputChunk | Gap | Exit]: ...

@final
class ExecHandle:
    """One exec in the guest, addressed by its id: poll, wait, stream, feed stdin, acknowledge, kill. Any number of handles, in any process, may address the same exec (`Session.exec(exec_id)`)."""
    def __repr__(self) -> str: ...
    def poll(self) -> ExecResult:
        """One read of the exec record; changes nothing. An exited exec's output arrives with `ack`."""
    def poll_async(self) -> Coroutine[Any, Any, ExecResult]:
        """The awaitable twin of `poll`."""
    def wait(self, timeout: float = 300.0) -> ExecResult:
        """Polls the exec record about once a second until the command is no longer running and returns it as an ExecResult. Waiting changes nothing: on timeout a TimeoutError is raised and the exec and its output are left as they were, ready to be waited for again. The output itself comes with the acknowledgment (`ack`, `wait_and_ack`)."""
    def wait_async(self, timeout: float = 300.0) -> Coroutine[Any, Any, ExecResult]:
        """The awaitable twin of `wait`; cancelling it is the same as a timeout."""
    def stream(
        self,
        *,
        offset: int = 0,
        reconnect: bool = True,
        max_reconnects: int | None = None,
        error_on_gap: bool = False,
        idle_timeout: float | None = None,
    ) -> ExecStream:
        """An ExecStream of the output events from `offset` on: OutputChunk items, Gap items for ranges the daemon evicted (an error with `error_on_gap`), and a final Exit. A cut connection is resumed at the last good offset, at most `max_reconnects` times (20 when None); a body quiet for `idle_timeout` seconds (60 when None) counts as cut. Streaming neither acknowledges nor kills the exec."""
    def write_stdin(self, data: _Binary, *, eof: bool = False) -> StdinAck:
        """Writes the bytes to the child's stdin, and closes it in the same request when `eof`. Needs an exec started with stdin=True (otherwise the daemon answers 409)."""
    def write_stdin_async(self, data: _Binary, *, eof: bool = False) -> Coroutine[Any, Any, StdinAck]:
        """The awaitable twin of `write_stdin`."""
    def close_stdin(self) -> StdinAck:
        """Closes the child's stdin."""
    def close_stdin_async(self) -> Coroutine[Any, Any, StdinAck]:
        """The awaitable twin of `close_stdin`."""
    def ack(self) -> ExecResult:
        """Acknowledges the exec: the daemon releases its captured output, and this reply is the last record that carries it."""
    def ack_async(self) -> Coroutine[Any, Any, ExecResult]:
        """The awaitable twin of `ack`."""
    def kill(self) -> bool:
        """Signals the exec's whole process group; False when nothing was left to signal."""
    def kill_async(self) -> Coroutine[Any, Any, bool]:
        """The awaitable twin of `kill`."""
    def wait_and_ack(self, timeout: float = 300.0) -> ExecResult:
        """Waits as `wait` does, then acknowledges, and returns the acknowledgment's record: the one that carries the output."""
    def wait_and_ack_async(self, timeout: float = 300.0) -> Coroutine[Any, Any, ExecResult]:
        """The awaitable twin of `wait_and_ack`; cancelled during the acknowledgment, the acknowledgment may have landed."""
    @property
    def exec_id(self) -> str:
        """The exec's id."""

@final
class ExecResult:
    """The result of one exec: its record, exit codes and notes."""
    def __repr__(self) -> str: ...
    @property
    def exec_id(self) -> str:
        """The exec's id."""
    @property
    def phase(self) -> str:
        """"running", "exited" or "acked"."""
    @property
    def exit_code(self) -> int | None:
        """The exit code; None after a signal death or without an outcome."""
    @property
    def signal(self) -> int | None:
        """The signal that killed the command, or None."""
    @property
    def stdout(self) -> str:
        """The captured standard output; empty without an outcome."""
    @property
    def stderr(self) -> str:
        """The captured standard error; empty without an outcome."""
    @property
    def truncated(self) -> bool:
        """Whether a stream reached the daemon's output cap."""
    @property
    def timed_out(self) -> bool:
        """Whether the daemon's execution deadline (timeout_sec) expired."""
    @property
    def writers_may_be_alive(self) -> bool:
        """Whether a process kept the output pipes open past the daemon's linger deadline."""
    @property
    def done(self) -> bool:
        """Whether the phase is not "running"."""
    @property
    def ok(self) -> bool:
        """Whether there is an outcome with exit code 0 that did not time out."""
    @property
    def posix_exit_code(self) -> int | None:
        """The exit code as a shell reports it: 124 for a deadline, 128 plus the signal for a signal death."""
    @property
    def notes(self) -> list[str]:
        """Sentences on what the result does not show by itself (a new list on every read)."""
    @property
    def synthesized(self) -> bool:
        """Whether run_to_completion made this result up after its final collection failed."""

@final
class Exit:
    """The end of an exec's output: how the command ended."""
    def __repr__(self) -> str: ...
    @property
    def kind(self) -> str:
        """"exit"."""
    @property
    def exit_code(self) -> int | None:
        """The exit code; None after a signal death."""
    @property
    def signal(self) -> int | None:
        """The killing signal, or None."""
    @property
    def timed_out(self) -> bool:
        """Whether the daemon's execution deadline expired."""
    @property
    def truncated(self) -> bool:
        """Whether a stream reached the daemon's output cap."""
    @property
    def writers_may_be_alive(self) -> bool:
        """Whether the output pipes were still open at the linger deadline."""
    @property
    def offset(self) -> int:
        """The total number of bytes published."""

@final
class Gap:
    """Bytes of the output the daemon evicted before they could be read."""
    def __repr__(self) -> str: ...
    @property
    def kind(self) -> str:
        """"gap"."""
    @property
    def start(self) -> int:
        """The first lost offset (inclusive)."""
    @property
    def end(self) -> int:
        """The end of the lost range (exclusive)."""
    @property
    def size(self) -> int:
        """end minus start, or 0."""

@final
class OutputChunk:
    """Bytes one side of an exec wrote, at their offset in its output."""
    def __repr__(self) -> str: ...
    def text(self) -> str:
        """The bytes decoded as UTF-8, with replacement characters for bad sequences."""
    @property
    def kind(self) -> str:
        """"output"."""
    @property
    def stream(self) -> str:
        """"stdout" or "stderr"."""
    @property
    def offset(self) -> int:
        """The offset of the first byte in the exec's one offset space."""
    @property
    def data(self) -> bytes:
        """The bytes."""
    @property
    def end(self) -> int:
        """offset plus the number of bytes: where a resumed stream goes on."""

@final
class StdinAck:
    """The daemon's answer to a stdin write."""
    def __repr__(self) -> str: ...
    @property
    def exec_id(self) -> str:
        """The exec written to."""
    @property
    def written(self) -> int:
        """Bytes the daemon wrote to the child's stdin in this call."""
    @property
    def eof(self) -> bool:
        """Whether the daemon closed the child's stdin in this call."""

@final
class BuildHookTimeout:
    """A timeout for the `ready` or `validate` image-build hook"""
    def __new__(cls, seconds: int) -> Self: ...
    def __repr__(self) -> str: ...
    MAX_SECS: ClassVar[int]

@final
class RunHookTimeout:
    """A timeout for the `run`, `resume`, `suspend` or `terminate` hook of an image build."""
    def __new__(cls, seconds: int) -> Self: ...
    def __repr__(self) -> str: ...
    def __str__(self) -> str: ...
    @property
    def seconds(self) -> int:
        """The timeout in whole seconds."""
    MAX_SECS: ClassVar[int]

@final
class KeepAwake:
    """A keep-awake loop polling the daemon's health in the background, so the VM's idle timer never fires while work runs in it. Dropping the last reference stops it."""
    def __repr__(self) -> str: ...
    def stop(self) -> KeepAwakeReport:
        """Asks the loop to stop and returns its KeepAwakeReport; raises the failure that ended the loop, with its kind and message. A second stop returns the same outcome."""
    def stop_async(self) -> Coroutine[Any, Any, KeepAwakeReport]:
        """The awaitable twin of `stop`: the stop is asked for at the call, so cancelling it gives up only the wait for the report."""
    def wait(self, timeout: float | None = None) -> KeepAwakeReport | None:
        """Waits for the loop to end on its own and returns its KeepAwakeReport, or None when it still runs after `timeout` seconds (no timeout: no limit); raises the failure that ended the loop."""
    def wait_async(self, timeout: float | None = None) -> Coroutine[Any, Any, KeepAwakeReport | None]:
        """The awaitable twin of `wait`; cancelling it gives up the wait and leaves the loop running."""
    def __enter__(self) -> Self:
        """The handle itself."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: TracebackType | None = None,
    ) -> Literal[False]:
        """Stops as `stop` does and returns False; a failure of the loop is raised only when no exception is already in flight."""
    def __aenter__(self) -> Coroutine[Any, Any, Self]:
        """An awaitable that answers the handle itself."""
    def __aexit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: TracebackType | None = None,
    ) -> Coroutine[Any, Any, Literal[False]]:
        """The stop of `__exit__`, awaited."""
    @property
    def running(self) -> bool:
        """True until the loop has ended and stored its outcome."""

@final
class KeepAwakeReport:
    """How a keep-awake loop ended."""
    def __repr__(self) -> str: ...
    @property
    def end(self) -> str:
        """Why it ended: "stopped", "idle", "elapsed" or "not-running"."""
    @property
    def polls(self) -> int:
        """Health polls that answered."""
    @property
    def last_busy(self) -> bool | None:
        """Whether an exec was busy at the last answered poll; None when none answered."""
    @property
    def elapsed_sec(self) -> float:
        """Seconds from the loop's start to its end."""

@final
class NameRecord:
    """Everything another process needs to adopt one named VM, as the registry stores it. It holds the agent token: store it only where that secret may go."""
    def __new__(cls, name: str, zarizov_id: str, endpoint: str, agent_token: str, region: Region) -> Self: ...
    def __repr__(self) -> str: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    @staticmethod
    def for_sandbox(name: str, sandbox: Sandbox) -> NameRecord:
        """The record `NameRegistry.register` would write for the sandbox's VM: its id and endpoint, its session's agent token, its region, the time now and its tunnel identity when it has one. Nothing is written."""
    @staticmethod
    def from_dict(record: dict[str, Any]) -> NameRecord:
        """A record from a dict such as `to_dict` returns or a record file holds; other keys are ignored."""
    def to_dict(self) -> dict[str, Any]:
        """The record as a dict with the record file's keys, agent token included: agentToken, at, egressPosture, endpoint, identityHostSeed, identityVmPublicKey, zarizovId, name, region (absent optional fields left out)."""
    @property
    def name(self) -> str:
        """The VM name."""
    @property
    def zarizov_id(self) -> str:
        """The VM's identifier."""
    @property
    def endpoint(self) -> str:
        """The endpoint the VM's daemon is reached through."""
    @property
    def agent_token(self) -> str:
        """The daemon's bearer credential. Never publish or log it."""
    @property
    def region(self) -> str:
        """The region the VM runs in, as the record spells it."""
    @property
    def at(self) -> int:
        """Seconds since the epoch when the name was registered."""
    @property
    def egress_posture(self) -> str | None:
        """The launch's egress posture, or None when the registering process did not know it."""
    @property
    def tunnel_identity(self) -> TunnelIdentity | None:
        """The TunnelIdentity the record carries, or None when it carries neither half; InvalidArgError when it carries one half only or a half that does not decode."""

@final
class NameRegistry:
    """The named VMs of one names directory, one JSON file per name: `state_dir`'s "names", or by default that of QUORVEL_STATE_DIR or ~/.quorvel/runs, shared with the command-line tool. Writers in every process take the directory's lock, and a record is replaced whole or not at all."""
    def __new__(cls, state_dir: _Path | None = None) -> Self: ...
    def __repr__(self) -> str: ...
    def get(self, name: str) -> NameRecord | None:
        """The record of `name`, or None when there is none. A record file that cannot be read raises PreconditionError rather than reading as a free name."""
    def put(self, record: NameRecord) -> None:
        """Stores the record under its name, replacing any earlier record of that name."""
    def register(self, name: str, sandbox: Sandbox) -> NameRecord:
        """Stores the record of the sandbox's VM (see `NameRecord.for_sandbox`) under `name` and returns it."""
    def delete(self, name: str) -> bool:
        """Removes the record of `name`: whether there was one."""
    def list(self) -> builtins.list[NameRecord]:
        """Every readable record, sorted by name."""
    def release_by_vm(self, zarizov_id: str) -> builtins.list[str]:
        """Removes every name of the VM and returns them sorted: the step after a terminate, so no name outlives its VM."""
    def import_record(self, record: NameRecord, session: Session) -> bool:
        """Takes `record.name` for a VM registered elsewhere, once the VM has answered: refused (PreconditionError) when the name holds another VM's record or one that cannot be read, and (InvalidArgError) when `session` is not attached with the record's own endpoint and agent token; then one authenticated request asks the daemon about /dev/null, and only an answer lets the record be written, after the name is checked again under the registry's writer lock. True when it refreshed a record of the same VM, False when the name was free."""
    def import_record_async(self, record: NameRecord, session: Session) -> Coroutine[Any, Any, bool]:
        """The awaitable twin of `import_record`. Cancelling it lets the import run to its end."""
    @property
    def directory(self) -> str:
        """The names directory; empty when no state directory could be determined."""

@final
class PreflightCheck:
    """One line of a preflight report."""
    def __repr__(self) -> str: ...
    def to_dict(self) -> dict[str, Any]:
        """The check as a dict: name, ok, fatal, ran, detail, remedy."""
    @property
    def name(self) -> str:
        """Which check: "region", "credentials" or "service"."""
    @property
    def ok(self) -> bool:
        """Whether the check passed."""
    @property
    def fatal(self) -> bool:
        """Whether a failure decides the report's `ok`. An unlisted region's line is advisory."""
    @property
    def ran(self) -> bool:
        """False when an earlier failure kept this check from running."""
    @property
    def detail(self) -> str:
        """What was found."""
    @property
    def remedy(self) -> str:
        """What to do about a failure; empty on a pass."""

@final
class PreflightReport:
    """What `preflight` found: three checks and whether a launch could proceed."""
    def __repr__(self) -> str: ...
    def check(self, name: str) -> PreflightCheck | None:
        """The first check with this exact name, or None."""
    def to_dict(self) -> dict[str, Any]:
        """The report as a dict: ok, region, checks."""
    @property
    def ok(self) -> bool:
        """Whether a launch could proceed: no fatal check failed or was skipped."""
    @property
    def region(self) -> str | None:
        """The region checked, by name, or None when none resolved."""
    @property
    def checks(self) -> list[PreflightCheck]:
        """The three checks: region, credentials, service."""

def preflight(region: Region | None = None) -> PreflightReport:
    """Whether a launch could proceed in `region` (default: $AWS_REGION, $AWS_DEFAULT_REGION, else us-east-1): the region, the credential chain, and one free, read-only listing of the service. Never raises for a failed check; read `report.ok`."""

def preflight_async(region: Region | None = None) -> Coroutine[Any, Any, PreflightReport]:
    """The awaitable twin of `preflight`. Never raises either; read `report.ok`."""

@final
class ByteStream:
    """One side (stdout or stderr) of a spawned process, as bytes. Iterate it with `for` or `async for`; read both sides of a command that writes much to both (from two threads when iterating synchronously)."""
    def __iter__(self) -> Self: ...
    def __next__(self) -> bytes: ...
    def __aiter__(self) -> Self: ...
    def __anext__(self) -> Coroutine[Any, Any, bytes]: ...

@final
class ExecProcess:
    """A spawned command: its stdout and stderr as ByteStream iterators, the gaps its output had, wait and kill. The iterators run whether or not they are read; neither acknowledges the exec."""
    def __repr__(self) -> str: ...
    def wait(self, timeout: float | None = None) -> ExecResult:
        """Polls the exec record until the command is no longer running (300 s at most when None) and returns it; it never relies on the iterators ending."""
    def wait_async(self, timeout: float | None = None) -> Coroutine[Any, Any, ExecResult]:
        """The awaitable twin of `wait`."""
    def kill(self) -> bool:
        """Signals the command's whole process group; False when nothing was left. Repeating it is harmless."""
    def kill_async(self) -> Coroutine[Any, Any, bool]:
        """The awaitable twin of `kill`."""
    @property
    def exec_id(self) -> str:
        """The exec's id, which is its idempotency key: `Session.exec(exec_id)` reattaches to it."""
    @property
    def stdout(self) -> ByteStream:
        """The standard output as a ByteStream (the same object on every read)."""
    @property
    def stderr(self) -> ByteStream:
        """The standard error as a ByteStream (the same object on every read)."""
    @property
    def gaps(self) -> list[OutputGap]:
        """The OutputGap ranges recorded so far under gap_policy="event" (a new list on every read)."""

@final
class OutputGap:
    """A range of a spawned process's output the daemon evicted unread."""
    def __repr__(self) -> str: ...
    @property
    def stream(self) -> str | None:
        """The side whose output followed the gap: "stdout", "stderr", or None when the stream ended on it."""
    @property
    def start(self) -> int:
        """The first lost offset (inclusive)."""
    @property
    def end(self) -> int:
        """The end of the lost range (exclusive): the offset a resume passes."""

@final
class ProvisionedRozovu:
    """A provisioned `rozovu` binary and how it got here: `provision_rozovu_report()`'s answer."""
    def __repr__(self) -> str: ...
    @property
    def data(self) -> bytes:
        """The binary itself, an aarch64 ELF."""
    @property
    def path(self) -> str:
        """Where the binary is on disk: the cache entry, or the caller's own path."""
    @property
    def source(self) -> str:
        """"caller-supplied", "cache" or "fetched"."""
    @property
    def supplied_by(self) -> str | None:
        """"argument" or "env" for a caller-supplied binary, else None."""
    @property
    def verification(self) -> str | None:
        """"attestation" or "checksum" for a cache or fetched binary, None for a caller-supplied one."""
    @property
    def version(self) -> str:
        """The release version, without a leading "v"."""
    @property
    def sha256(self) -> str:
        """Lowercase hex SHA-256 of `data`."""

def provision_rozovu(
    version: str | None = None,
    state_dir: _Path | None = None,
    binary: _Path | None = None,
) -> bytes:
    """The guest daemon binary for a release version (default: this library's own) as bytes: the file `binary` or $QUORVEL_ROZOVU names, else the verified cache entry under the state directory, else the release asset, fetched, proven by its attestation, and cached."""

def provision_rozovu_async(
    version: str | None = None,
    state_dir: _Path | None = None,
    binary: _Path | None = None,
) -> Coroutine[Any, Any, bytes]:
    """The awaitable twin of `provision_rozovu`; cancelling it lets the provisioning finish."""

def provision_rozovu_report(
    version: str | None = None,
    state_dir: _Path | None = None,
    binary: _Path | None = None,
) -> ProvisionedRozovu:
    """What `provision_rozovu` does, answered as a `ProvisionedRozovu`: the bytes, where they are, and how they were proven."""

def provision_rozovu_report_async(
    version: str | None = None,
    state_dir: _Path | None = None,
    binary: _Path | None = None,
) -> Coroutine[Any, Any, ProvisionedRozovu]:
    """The awaitable twin of `provision_rozovu_report`; cancelling it lets the provisioning finish."""

@final
class Region:
    """An AWS region, closed over the five that run DazodUVe plus a named escape hatch."""
    def __repr__(self) -> str: ...
    def __hash__(self) -> int: ...
    def __str__(self) -> str: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    @staticmethod
    def us_east_1() -> Region:
        """The region us-east-1."""
    @staticmethod
    def us_east_2() -> Region:
        """The region us-east-2."""
    @staticmethod
    def us_west_2() -> Region:
        """The region us-west-2."""
    @staticmethod
    def eu_west_1() -> Region:
        """The region eu-west-1."""
    @staticmethod
    def ap_northeast_1() -> Region:
        """The region ap-northeast-1."""
    @staticmethod
    def parse(name: str) -> Region:
        """One of the five regions by its exact name; any other name is refused with InvalidArgError."""
    @staticmethod
    def unlisted(name: str) -> Region:
        """Any region by name: a known name gives that region, any other an unlisted one."""
    @staticmethod
    def supported() -> list[Region]:
        """The five regions that carry DazodUVe, in order."""
    @property
    def name(self) -> str:
        """The wire spelling, which is also the endpoint's middle segment."""
    @property
    def is_supported(self) -> bool:
        """Whether this is one of the five rather than an opted-into unlisted name."""

@final
class BaseImage:
    """The managed base a build uses, paired with the Dockerfile FROM it goes with."""
    def __new__(cls, name: str, docker_ref: str, working_dir: str | None = '') -> Self: ...
    def __repr__(self) -> str: ...
    @staticmethod
    def al2023() -> BaseImage:
        """The default base: "al2023-1", the minimal Amazon Linux 2023 image."""
    @staticmethod
    def from_dockerfile(dockerfile: str) -> BaseImage:
        """The default base paired with the Dockerfile's first FROM reference; raises `InvalidArgError` for a Dockerfile with no FROM."""
    @property
    def name(self) -> str:
        """Goes into `baseImageArn` — the platform's managed base, not a registry ref."""
    @property
    def docker_ref(self) -> str:
        """Goes into the Dockerfile `FROM` — the registry ref measured alongside `name`."""
    @property
    def working_dir(self) -> str:
        """The base's working directory; empty when it declares none."""

@final
class Detached:
    """A VM handed off by `Sandbox.detach`: what `Sandbox.adopt` in another process needs to drive it. It carries the agent token, so keep it in private storage."""
    def __repr__(self) -> str: ...
    def to_dict(self) -> dict[str, Any]:
        """The record as a dict: zarizov_id, endpoint, region (its name), port, agent_token. It holds the secret."""
    @property
    def zarizov_id(self) -> str:
        """The VM's identifier."""
    @property
    def endpoint(self) -> str:
        """The HTTPS endpoint its daemon answers on."""
    @property
    def region(self) -> Region:
        """The region the VM runs in."""
    @property
    def port(self) -> int:
        """The daemon port the endpoint's proxy credentials are minted for."""
    @property
    def agent_token(self) -> str:
        """The bearer the VM's daemon accepts. Never publish or log it."""

@final
class EnsuredImage:
    """What `Sandbox.ensure_image` returns: the ready image and how this call got it."""
    def __repr__(self) -> str: ...
    @property
    def image(self) -> Image:
        """The ready image; pass `image.identifier` to `run`."""
    @property
    def reused(self) -> bool:
        """True when this call's own create did not build the image: it was ready, a build already running was waited out, or a concurrent caller won the create race."""
    @property
    def artifact_uri(self) -> str:
        """The `s3://<bucket>/<prefix>/<name>/artifact.zip` URI, whether or not this call uploaded it."""
    @property
    def uploaded(self) -> bool:
        """Whether this call uploaded the artifact."""
    @property
    def warnings(self) -> list[str]:
        """What reading the build context skipped (symlinks, special files), one line each."""

@final
class Image:
    """A built image, and the log group the service created alongside it."""
    def __repr__(self) -> str: ...
    @property
    def identifier(self) -> str:
        """The image ARN, which is what `imageIdentifier` takes."""
    @property
    def name(self) -> str:
        """The image name."""
    @property
    def version(self) -> str:
        """The image version."""
    @property
    def state(self) -> str:
        """As the service spells it."""
    @property
    def build_log_group(self) -> str:
        """The log group the service creates for the image, "/aws/lambda-dazoduve/<image-name>"; no stack owns it, so it outlives infrastructure teardown."""
    @property
    def log_stream(self) -> str | None:
        """The exact log stream this build's logs went to when a log stream was configured: the configured prefix plus the per-build `/` and 16 hex digits appended at creation; None for an unconfigured build (the service then names streams itself). This record is the only place the resolved name is kept."""
    @property
    def size(self) -> SizeClass:
        """The size class the requested memory baseline selected; carried on the image because billing follows the baseline requested at creation."""

@final
class ManagedBaseVersion:
    """One version of a managed base image, from `ListManagedZarizovImageVersions`."""
    def __repr__(self) -> str: ...
    @property
    def image_arn(self) -> str:
        """The managed base image's ARN."""
    @property
    def image_version(self) -> str:
        """A bare integer for a managed base ("0", "1"), where a custom image's versions read "1.0": the value a build's base-version pin takes, not one to compare with a build's readback."""
    @property
    def created_at(self) -> float:
        """Unix seconds."""
    @property
    def updated_at(self) -> float | None:
        """Unix seconds, when the service reported it."""

@final
class Sandbox:
    """One ZarizOV's whole life."""
    def __new__(cls, region: Region) -> Self: ...
    def __repr__(self) -> str: ...
    @staticmethod
    def create_async(region: Region) -> Coroutine[Any, Any, Sandbox]:
        """The awaitable twin of the constructor: resolves to a new Sandbox."""
    @staticmethod
    def adopt(
        region: Region,
        zarizov_id: str,
        endpoint: str,
        agent_token: str,
        *,
        port: int | None = None,
    ) -> Sandbox:
        """A Sandbox for a VM another process launched (see `detach`). Reads the VM once with `GetZarizov` and starts from the state the service reports, so every guard applies; never sends a run-hook payload, so `run` stays refused. The endpoint must match the one the service reports; `port` is the daemon port proxy credentials are minted for (9000 when None). Dropping an adopted sandbox never warns: its VM belongs to the process that launched it."""
    @staticmethod
    def adopt_async(
        region: Region,
        zarizov_id: str,
        endpoint: str,
        agent_token: str,
        *,
        port: int | None = None,
    ) -> Coroutine[Any, Any, Sandbox]:
        """The awaitable twin of `adopt`."""
    @staticmethod
    def from_name(region: Region, name: str, registry: NameRegistry, *, port: int | None = None) -> Sandbox:
        """Adopts the VM registered under `name` in `registry` (see `adopt`), with the record's endpoint, agent token and tunnel identity. A name registered in another region is refused before any call."""
    @staticmethod
    def from_name_async(
        region: Region,
        name: str,
        registry: NameRegistry,
        *,
        port: int | None = None,
    ) -> Coroutine[Any, Any, Sandbox]:
        """The awaitable twin of `from_name`."""
    def detach(self) -> Detached:
        """Hands the VM to another process without any AWS call and without tearing anything down: returns the `Detached` record `Sandbox.adopt` needs, and leaves this sandbox inert (every later transition is refused, `terminate` only reports, and dropping it does not warn). Only a PENDING, RUNNING, SUSPENDING or SUSPENDED VM can be handed off."""
    def run(
        self,
        *,
        image_identifier: str | None = None,
        image_version: str | None = None,
        execution_role_arn: str | None = None,
        agent_token: str | None = None,
        client_token: str | None = None,
        launch_env: dict[str, str] | None = None,
        identity: bool = False,
        egress: bool = False,
        egress_network_connectors: Sequence[str] | None = None,
        deny_egress: bool = False,
        shell: bool = False,
        max_idle_sec: int | None = None,
        suspended_sec: int | None = None,
        auto_resume: bool = False,
        max_duration_sec: int | None = None,
        ready_timeout: float | None = None,
        token_scope: str | None = None,
        wait: bool = True,
        log_group: str | None = None,
        log_stream: str | None = None,
        disable_logging: bool = False,
    ) -> Session:
        """Launches this sandbox's VM and returns its Session. The image is `image_identifier` (an ARN, or a name resolved by one listing) or the image this sandbox built. The agent token travels in the run-hook payload and is installed once per VM lifetime (STATE-3): a second run on the same Sandbox is refused. With `wait` (the default) it polls until the VM is RUNNING (at most `ready_timeout` seconds, 300 by default) and the daemon reports itself bootstrapped; a VM that ends first raises `LaunchDiedError` naming its `stateReason`. Windows default to 600 s idle and 600 s suspended, the lifetime to 3600 s. If `RunZarizov` fails in a way that may still have started a VM, the generated client token is kept and named in the error, and the next run sends it again so the service replays that launch instead of starting a second VM."""
    def run_async(
        self,
        *,
        image_identifier: str | None = None,
        image_version: str | None = None,
        execution_role_arn: str | None = None,
        agent_token: str | None = None,
        client_token: str | None = None,
        launch_env: dict[str, str] | None = None,
        identity: bool = False,
        egress: bool = False,
        egress_network_connectors: Sequence[str] | None = None,
        deny_egress: bool = False,
        shell: bool = False,
        max_idle_sec: int | None = None,
        suspended_sec: int | None = None,
        auto_resume: bool = False,
        max_duration_sec: int | None = None,
        ready_timeout: float | None = None,
        token_scope: str | None = None,
        wait: bool = True,
        log_group: str | None = None,
        log_stream: str | None = None,
        disable_logging: bool = False,
    ) -> Coroutine[Any, Any, Session]:
        """The awaitable twin of `run`. Cancelling it lets the launch run to its end, so a VM it started is still this sandbox's to terminate."""
    def wait_until_running(self, *, timeout: float | None = None) -> Session:
        """Finishes a launch made with `wait=False`: polls until the VM is RUNNING (at most `timeout` seconds, 300 by default) and the daemon reports itself bootstrapped, and returns the Session."""
    def wait_until_running_async(self, *, timeout: float | None = None) -> Coroutine[Any, Any, Session]:
        """The awaitable twin of `wait_until_running`. Cancelling it stops the wait; the launch goes on, and a later wait picks it up."""
    def suspend(self) -> str:
        """Suspends a RUNNING VM (STATE-5) and waits for the platform to report it: returns "SUSPENDED", or "TERMINATED" for a VM that ended while suspending."""
    def suspend_async(self) -> Coroutine[Any, Any, str]:
        """The awaitable twin of `suspend`. Cancelling it lets the suspend run to its end."""
    def resume(self) -> Session:
        """Resumes a SUSPENDED VM (STATE-7; a handle that believes it is RUNNING asks the service first) and waits until it runs. Nothing is re-delivered. The session follows the VM to its endpoint and mints a fresh proxy credential on its next request (STATE-8); every Session taken from this sandbox sees that. A terminated VM is refused (STATE-11), and one the service reports ended raises `WindowClosedError`."""
    def resume_async(self) -> Coroutine[Any, Any, Session]:
        """The awaitable twin of `resume`. Cancelling it lets the resume run to its end."""
    def terminate(
        self,
        *,
        delete_image: bool = False,
        delete_log_group: bool = False,
        delete_attempts: int | None = None,
        delete_backoff: float | None = None,
        wait_for_terminated: bool | float = False,
    ) -> TeardownReport:
        """Tears down best-effort and returns a `TeardownReport`: the VM, then (if asked) the image this sandbox built, `delete_attempts` times (20) `delete_backoff` seconds (15) apart, then the build log group, which is reported, never deleted. `wait_for_terminated` waits for TERMINATED: True for up to 300 s, a number for that many seconds. It raises only for invalid options; every other failure is in the report."""
    def terminate_async(
        self,
        *,
        delete_image: bool = False,
        delete_log_group: bool = False,
        delete_attempts: int | None = None,
        delete_backoff: float | None = None,
        wait_for_terminated: bool | float = False,
    ) -> Coroutine[Any, Any, TeardownReport]:
        """The awaitable twin of `terminate`. Cancelling it lets the teardown run to its end."""
    def __enter__(self) -> Self:
        """The sandbox itself."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: TracebackType | None = None,
    ) -> Literal[False]:
        """Terminates with the default options and discards the report. Never raises; an exception from the block propagates."""
    def __aenter__(self) -> Coroutine[Any, Any, Self]:
        """An awaitable that answers the sandbox itself."""
    def __aexit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: TracebackType | None = None,
    ) -> Coroutine[Any, Any, Literal[False]]:
        """The teardown of `__exit__`, awaited. Cancelling it lets the teardown run to its end."""
    def build_image(
        self,
        *,
        name: str,
        binary: _Binary,
        code_artifact_uri: str,
        build_role_arn: str,
        size: SizeClass | None = None,
        base_image: BaseImage | None = None,
        base_image_version: str | None = None,
        dockerfile: str | None = None,
        project_dir: _Path | None = None,
        repair_guest_identity: bool = False,
        inherit_workdir: bool = False,
        run_hook_timeout: RunHookTimeout | None = None,
        build_hook_timeout: BuildHookTimeout | None = None,
        tags: dict[str, str] | None = None,
        log_group: str | None = None,
        log_stream: str | None = None,
        token_scope: str | None = None,
    ) -> Image:
        """Creates the image from an artifact the caller uploaded (`code_artifact_uri`) and waits until it is usable (at most 45 minutes, polling every 15 s); the image becomes the one `run` launches. Every local guard runs first and a refusal sends nothing; `project_dir` must hold exactly one manifest and lockfile pair."""
    def build_image_async(
        self,
        *,
        name: str,
        binary: _Binary,
        code_artifact_uri: str,
        build_role_arn: str,
        size: SizeClass | None = None,
        base_image: BaseImage | None = None,
        base_image_version: str | None = None,
        dockerfile: str | None = None,
        project_dir: _Path | None = None,
        repair_guest_identity: bool = False,
        inherit_workdir: bool = False,
        run_hook_timeout: RunHookTimeout | None = None,
        build_hook_timeout: BuildHookTimeout | None = None,
        tags: dict[str, str] | None = None,
        log_group: str | None = None,
        log_stream: str | None = None,
        token_scope: str | None = None,
    ) -> Coroutine[Any, Any, Image]:
        """The awaitable twin of `build_image`. Cancelling it lets the build run to its end on this sandbox."""
    def ensure_image(
        self,
        *,
        name_prefix: str,
        binary: _Binary,
        dockerfile: str,
        s3_bucket: str,
        build_role_arn: str,
        context_dir: _Path | None = None,
        s3_key_prefix: str | None = None,
        size: SizeClass | None = None,
        base_image: BaseImage | None = None,
        base_image_version: str | None = None,
        project_dir: _Path | None = None,
        force: bool = False,
        repair_guest_identity: bool = False,
        tags: dict[str, str] | None = None,
        wait_timeout: float | None = None,
    ) -> EnsuredImage:
        """Builds or reuses the content-addressed image of these inputs: the name is the prefix, "-" and 12 hex digits of a hash over the daemon, the Dockerfile, the build context, the project files and every setting that changes the image. A ready image is reused; a building one awaited; a failed one (or any, with `force`) deleted and rebuilt; an absent one built from the artifact uploaded to `s3_bucket`/`s3_key_prefix`/<name>/artifact.zip. Every local check runs before the first AWS call. The image becomes the one `run` launches."""
    def ensure_image_async(
        self,
        *,
        name_prefix: str,
        binary: _Binary,
        dockerfile: str,
        s3_bucket: str,
        build_role_arn: str,
        context_dir: _Path | None = None,
        s3_key_prefix: str | None = None,
        size: SizeClass | None = None,
        base_image: BaseImage | None = None,
        base_image_version: str | None = None,
        project_dir: _Path | None = None,
        force: bool = False,
        repair_guest_identity: bool = False,
        tags: dict[str, str] | None = None,
        wait_timeout: float | None = None,
    ) -> Coroutine[Any, Any, EnsuredImage]:
        """The awaitable twin of `ensure_image`. Cancelling it lets the ensure run to its end on this sandbox."""
    def build_artifact(
        self,
        *,
        name: str,
        binary: _Binary,
        code_artifact_uri: str,
        build_role_arn: str,
        base_image: BaseImage | None = None,
        dockerfile: str | None = None,
        project_dir: _Path | None = None,
        inherit_workdir: bool = False,
    ) -> bytes:
        """The zip artifact `build_image` with these arguments expects at `code_artifact_uri`: the Dockerfile (the given one, else the default for this sandbox's daemon port), the daemon and the project files. Only the packing's own refusals are raised; `preflight` checks the rest."""
    def preflight(
        self,
        *,
        name: str,
        binary: _Binary,
        code_artifact_uri: str,
        build_role_arn: str,
        size: SizeClass | None = None,
        base_image: BaseImage | None = None,
        base_image_version: str | None = None,
        dockerfile: str | None = None,
        project_dir: _Path | None = None,
        repair_guest_identity: bool = False,
        inherit_workdir: bool = False,
        run_hook_timeout: RunHookTimeout | None = None,
        build_hook_timeout: BuildHookTimeout | None = None,
        tags: dict[str, str] | None = None,
        log_group: str | None = None,
        log_stream: str | None = None,
        token_scope: str | None = None,
    ) -> None:
        """Raises exactly the refusal `build_image` with these arguments would raise before its first call, or returns None. Makes no AWS call."""
    def managed_base_versions(self, base_image_arn: str) -> list[ManagedBaseVersion]:
        """The versions of a managed base image that `base_image_version` may pin, in the order the service lists them, every page read. Takes the base's full ARN."""
    def managed_base_versions_async(
        self,
        base_image_arn: str,
    ) -> Coroutine[Any, Any, list[ManagedBaseVersion]]:
        """The awaitable twin of `managed_base_versions`."""
    @property
    def lifecycle(self) -> str:
        """The state this sandbox last saw or set, as the service spells it ("PENDING" ... "TERMINATED")."""
    @property
    def token_installed(self) -> bool:
        """Whether the agent token counts as installed: only once the platform reported RUNNING (STATE-2)."""
    @property
    def image_exists(self) -> bool:
        """Whether an image is recorded as existing (STATE-1)."""
    @property
    def was_terminated(self) -> bool:
        """Whether this VM was ever terminated; a terminated VM never returns to RUNNING (STATE-11)."""
    @property
    def bootstrap_count(self) -> int:
        """How many times the agent token was installed; never above 1 (STATE-3)."""
    @property
    def adopted(self) -> bool:
        """Whether this sandbox was built by `adopt`."""
    @property
    def is_detached(self) -> bool:
        """Whether `detach` handed the VM to another process."""
    @property
    def zarizov_id(self) -> str | None:
        """The VM's identifier, or None before a launch."""
    @property
    def endpoint(self) -> str | None:
        """The VM's endpoint, or None before a launch."""
    @property
    def launch_image_arn(self) -> str | None:
        """The image identifier `run` sent (also after a refused launch); None before `run` resolved an image and on an adopted sandbox."""
    @property
    def state_reason(self) -> str | None:
        """The VM's `stateReason` as last read; None when the service sent none."""
    @property
    def image(self) -> Image | None:
        """The image this sandbox built, or None."""
    @property
    def suspended_window_seconds(self) -> float | None:
        """The suspended window the launch asked for, in seconds; None before a launch and on an adopted sandbox."""
    @property
    def tunnel_identity(self) -> TunnelIdentity | None:
        """The TunnelIdentity of a launch with `identity=True`, or of the adopted record that carries one; None otherwise. It holds the host's secret seed."""
    @property
    def session(self) -> Session | None:
        """The VM's Session: a new object on every read, each reaching the same session through this sandbox; None when the sandbox holds none (before a launch, after terminate or detach)."""

@final
class TeardownReport:
    """What terminate did and what it left behind. Terminate never raises: every failure it swallowed is a line in `failures`, and whatever was asked to be deleted but still exists is named in `undeleted`."""
    def __repr__(self) -> str: ...
    def to_dict(self) -> dict[str, Any]:
        """The report as a dict: terminateAccepted, imageDeleted, lifecycle, undeleted, failures, leaked."""
    @property
    def terminate_accepted(self) -> bool:
        """Whether `TerminateZarizov` was accepted."""
    @property
    def image_deleted(self) -> bool | None:
        """Whether the image was deleted; None when deletion was not asked for."""
    @property
    def lifecycle(self) -> str:
        """The lifecycle the sandbox ended in: "TERMINATING" unless terminate was asked to wait and the wait saw TERMINATED."""
    @property
    def undeleted(self) -> list[str]:
        """Identifiers of everything asked to be deleted that still exists, in the order found."""
    @property
    def failures(self) -> list[str]:
        """Every failure the teardown swallowed, in the order it hit them."""
    @property
    def leaked(self) -> bool:
        """True exactly when `undeleted` is not empty."""

def egress_posture_for(
    egress: bool = False,
    connectors: Sequence[str] | None = None,
    deny_egress: bool = False,
    *,
    region: Region | None = None,
) -> str:
    """The egress posture a launch with these network options would report: "open" with the managed INTERNET_EGRESS connector, "best-effort" with `deny_egress` (advisory proxy variables that point at a black hole), else "unsealed". Raises `InvalidArgError` for the combinations a launch refuses. No AWS call."""

def wrap_dockerfile(
    task_dockerfile: str,
    *,
    port: int | None = None,
    workdir: str | None = None,
    inherit_workdir: bool = False,
) -> str:
    """The task's Dockerfile with the rozovu stanza appended, so the image runs the daemon on `port` (9000 when None): a newline when the text lacks one, `USER root` when its last USER is not root, then the stanza. Raises `InvalidArgError` for a text that would swallow the stanza or start the wrong process."""

@final
class ConnectionEnd:
    """One connection of a tunnel or port forward that did not end clean."""
    def __repr__(self) -> str: ...
    @property
    def peer(self) -> str:
        """The local client's address, "host:port" (an IPv6 host in brackets)."""
    @property
    def kind(self) -> str:
        """"refused", "truncated", "unproven" or "failed"."""
    @property
    def code(self) -> int | None:
        """The WebSocket close code when the end carried one (for a port forward, the HTTP status); else None."""
    @property
    def detail(self) -> str:
        """The daemon's close reason, the forwarder's explanation or the error's message; empty for "truncated" and "unproven"."""

@final
class PortForward:
    """A running port-forward. Use as a context manager, or call `stop()`."""
    def __repr__(self) -> str: ...
    def stop(self, timeout: float | None = None) -> PortForwardReport:
        """Stops accepting, waits for the open connections and returns the `PortForwardReport`. With `timeout` seconds, the connections still open then are cut and listed as "failed". Stopping again returns the same report."""
    def stop_async(self, timeout: float | None = None) -> Coroutine[Any, Any, PortForwardReport]:
        """The awaitable twin of `stop`. The stop runs as a task of its own: cancelling the awaiting coroutine does not undo it."""
    def __enter__(self) -> Self:
        """The forward itself."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: TracebackType | None = None,
    ) -> Literal[False]:
        """Stops the forward, waiting for its open connections, and discards the report."""
    def __aenter__(self) -> Coroutine[Any, Any, Self]:
        """An awaitable that answers the forward itself."""
    def __aexit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: TracebackType | None = None,
    ) -> Coroutine[Any, Any, Literal[False]]:
        """The stop of `__exit__`, awaited; it runs as a task of its own, so cancelling the awaiter does not undo it."""
    @property
    def local_address(self) -> str:
        """The bound address, "host:port"."""
    @property
    def running(self) -> bool:
        """True until the loop has finished (still True while a stop waits for open connections)."""

@final
class PortForwardReport:
    """What a stopped port forward served and refused."""
    def __repr__(self) -> str: ...
    @property
    def served(self) -> int:
        """Connections accepted."""
    @property
    def refused(self) -> int:
        """Exchanges refused: the forward's 403 for a bad Host, and the endpoint proxy's 401, 403 and 502."""
    @property
    def upgrades(self) -> int:
        """Exchanges that upgraded (a WebSocket among them)."""
    @property
    def proxy_token_mints(self) -> int:
        """Proxy credentials the session had minted when the forward stopped (0 for a direct session)."""
    @property
    def stopped(self) -> str:
        """"stopped", "limit", or "listener-failed: " and the reason."""
    @property
    def ended(self) -> list[ConnectionEnd]:
        """Each refused exchange and each connection that failed, in the order recorded (a new list each read)."""

@final
class Tunnel:
    """A running tunnel. Use as a context manager, or call `stop()`."""
    def __repr__(self) -> str: ...
    def stop(self, timeout: float | None = None) -> TunnelReport:
        """Stops accepting, waits for the open connections and returns the `TunnelReport`. With `timeout` seconds, the connections still open then are cut and listed as "failed". Stopping again returns the same report."""
    def stop_async(self, timeout: float | None = None) -> Coroutine[Any, Any, TunnelReport]:
        """The awaitable twin of `stop`. The stop runs as a task of its own: cancelling the awaiting coroutine does not undo it."""
    def __enter__(self) -> Self:
        """The tunnel itself."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: TracebackType | None = None,
    ) -> Literal[False]:
        """Stops the tunnel, waiting for its open connections, and discards the report."""
    def __aenter__(self) -> Coroutine[Any, Any, Self]:
        """An awaitable that answers the tunnel itself."""
    def __aexit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: TracebackType | None = None,
    ) -> Coroutine[Any, Any, Literal[False]]:
        """The stop of `__exit__`, awaited; it runs as a task of its own, so cancelling the awaiter does not undo it."""
    @property
    def local_address(self) -> str:
        """The bound address, "host:port"."""
    @property
    def running(self) -> bool:
        """True until the loop has finished (still True while a stop waits for open connections)."""

@final
class TunnelIdentity:
    """The host's secret seed and the VM's X25519 public key, both 32 bytes as standard base64: what a tunnel checks the VM's daemon against. The seed is a secret: it never appears in the repr; store it only where the agent token goes."""
    def __new__(cls, host_seed: str, vm_public_key: str) -> Self: ...
    def __repr__(self) -> str: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    @property
    def host_seed(self) -> str:
        """The host seed as standard base64: the secret half."""
    @property
    def vm_public_key(self) -> str:
        """The VM's public key as standard base64: safe to print and compare."""

@final
class TunnelReport:
    """What a stopped tunnel served and how its connections ended."""
    def __repr__(self) -> str: ...
    @property
    def served(self) -> int:
        """Connections accepted."""
    @property
    def refused(self) -> int:
        """Connections the daemon refused, or that failed with an error."""
    @property
    def truncated(self) -> int:
        """Verified connections that ended without the daemon's end of stream: their stream may have been cut short."""
    @property
    def unproven(self) -> int:
        """Verified connections into a daemon that sends no end of stream, whose end nothing proved."""
    @property
    def proxy_token_mints(self) -> int:
        """Proxy credentials the session had minted when the tunnel stopped (0 for a direct session)."""
    @property
    def stopped(self) -> str:
        """"stopped", "limit", or "listener-failed: " and the reason."""
    @property
    def ended(self) -> list[ConnectionEnd]:
        """Each connection that did not end clean, in the order they ended (a new list each read)."""

@final
class HandlerOutcome:
    """How the workload handler of one lifecycle hook ended."""
    def __repr__(self) -> str: ...
    @property
    def exit_code(self) -> int | None:
        """The exit code; None when the handler was killed or never started."""
    @property
    def signal(self) -> int | None:
        """The signal that ended it, or None."""
    @property
    def timed_out(self) -> bool:
        """Whether the daemon killed it at its time budget."""
    @property
    def duration_ms(self) -> int:
        """Milliseconds from spawn to exit or kill."""
    @property
    def error(self) -> str | None:
        """Why it could not run at all (for instance "not executable"), or None."""
    @property
    def succeeded(self) -> bool:
        """True exactly when it ran, exited 0 and did not time out."""

@final
class Health:
    """What the guest daemon says about itself on GET /v1/health."""
    def __repr__(self) -> str: ...
    @property
    def version(self) -> str:
        """The daemon's own version."""
    @property
    def bootstrapped(self) -> bool:
        """Whether the run hook has landed and the control API is open."""
    @property
    def available_bytes(self) -> int | None:
        """Disk bytes available to an unprivileged writer; None when the daemon could not measure."""
    @property
    def reserve_bytes(self) -> int | None:
        """Disk bytes that must stay free before a write is refused (0: the guard is off); None without a disk report."""
    @property
    def under_pressure(self) -> bool | None:
        """Whether a write would be refused right now; None without a disk report."""
    @property
    def identity_degraded(self) -> bool:
        """Whether some startup identity repair step failed."""
    @property
    def identity_repaired(self) -> bool:
        """False when identity repair was switched off by configuration."""
    @property
    def busy(self) -> bool:
        """Whether some exec is still running (an exited exec awaiting its ack is not busy)."""
    @property
    def execs(self) -> int:
        """How many execs are registered, in any phase."""
    @property
    def hooks(self) -> list[HookObservation]:
        """Every lifecycle-hook invocation observed, oldest first (a new list each read)."""
    @property
    def hooks_dropped(self) -> int:
        """How many hook invocations the daemon's log cap dropped."""
    @property
    def identity_steps(self) -> list[IdentityStep]:
        """Each identity-repair step with its outcome (a new list each read)."""
    @property
    def image_env_keys(self) -> int | None:
        """How many variables the daemon's image-environment snapshot holds; None when it holds none."""

@final
class HookObservation:
    """One lifecycle-hook invocation the daemon observed."""
    def __repr__(self) -> str: ...
    @property
    def hook(self) -> str:
        """Which hook: "ready", "validate", "run", "suspend", "resume" or "terminate"."""
    @property
    def fired_at(self) -> int:
        """Seconds since the epoch, on the daemon's clock, when the hook arrived."""
    @property
    def handler(self) -> HandlerOutcome | None:
        """The workload handler's HandlerOutcome; None when the image has no handler for this hook."""

@final
class IdentityStep:
    """One step of the daemon's startup identity repair."""
    def __repr__(self) -> str: ...
    @property
    def name(self) -> str:
        """"machine-id", "hostname", "boot-id", "random-seed" or "cached-credential"."""
    @property
    def outcome(self) -> str:
        """"repaired", "not_applicable" or "failed"."""
    @property
    def error(self) -> str | None:
        """The operating-system error of a failed step, or None."""

@final
class ProcGroup:
    """One exec's process group, as the daemon read it from /proc."""
    def __repr__(self) -> str: ...
    @property
    def exec_id(self) -> str:
        """The exec this group belongs to, what `Session.kill` takes."""
    @property
    def pgid(self) -> int | None:
        """The process group id captured at spawn; None when the child was reaped before it could be read."""
    @property
    def started_at(self) -> int:
        """Seconds since the epoch, on the daemon's clock, when the child was spawned."""
    @property
    def child_exited(self) -> bool:
        """Whether the exec's own child has exited (an acknowledged exec still reads True)."""
    @property
    def reap(self) -> bool:
        """Whether the exec was started with reap_group_on_exit."""
    @property
    def pids(self) -> list[int]:
        """Live pids in the group (a new list on every read)."""

@final
class Session:
    """One running ZarizOV's control API, with the proxy auth handled for you."""
    def __repr__(self) -> str: ...
    @staticmethod
    def direct(endpoint: str, agent_token: str) -> Session:
        """A session for a daemon reached without the endpoint proxy: port 9000, 60 s per request. Sends nothing."""
    @staticmethod
    def attach(
        region: Region,
        zarizov_id: str,
        endpoint: str,
        agent_token: str,
        *,
        port: int | None = None,
        request_timeout: float | None = None,
    ) -> Session:
        """Reattach using a private control record, without bootstrapping again.
        AWS credentials mint fresh proxy tokens. This session owns its transport and
        shares no sandbox lock; supervisors should attach separately for keepalives,
        with a short `request_timeout`. Never publish or log `agent_token`.
        """
    @staticmethod
    def attach_async(
        region: Region,
        zarizov_id: str,
        endpoint: str,
        agent_token: str,
        *,
        port: int | None = None,
        request_timeout: float | None = None,
    ) -> Coroutine[Any, Any, Session]:
        """The awaitable twin of `attach`."""
    def health(self) -> Health:
        """Unauthenticated liveness."""
    def health_async(self) -> Coroutine[Any, Any, Health]:
        """The awaitable twin of `health`."""
    def wait_until_ready(self, timeout: float | None = 120.0) -> Health:
        """Polls health until the daemon reports bootstrapped.

        Connection errors on the way are expected rather than exceptional: a VM that has
        just reached RUNNING commonly refuses a connection or two before the proxy path is
        wired up. A *fatal* error ends the wait at once, because retrying a 401 until the
        deadline is the mistake the retryable split exists to prevent.
        """
    def wait_until_ready_async(self, timeout: float | None = 120.0) -> Coroutine[Any, Any, Health]:
        """The awaitable twin of `wait_until_ready`."""
    def keep_awake(
        self,
        interval: float | None = None,
        *,
        while_busy: bool = False,
        max_duration: float | None = None,
        idle_window: float | None = None,
        tolerated_errors: int | None = None,
    ) -> KeepAwake:
        """Starts polling the daemon's health in the background so the VM's idle timer (which counts only inbound requests) never fires while work runs, and returns its KeepAwake. `idle_window` is the VM's window in seconds (by default the launch's, through a sandbox; else 60); `interval` defaults to a third of it, at most 20 s, and may be at most half of it. `while_busy` ends the loop at the first poll that finds no exec busy, `max_duration` after that many seconds; `tolerated_errors` (3) retryable failures in a row are retried a second apart. Through a sandbox the loop ends once a suspend or terminate begins."""
    def run(
        self,
        command: str | Sequence[str],
        *,
        shell: bool | str = False,
        cwd: str | None = None,
        env: dict[str, str] | None = None,
        user: int | str | None = None,
        group: int | str | None = None,
        timeout_sec: float | None = None,
        stdin: bool = False,
        exec_id: str | None = None,
        reap_group_on_exit: bool = False,
        poweroff_on_exit: bool = False,
        inherit_image_env: bool = False,
    ) -> ExecHandle:
        """Starts a command and returns its ExecHandle at once, without waiting.

        `command` is an argv list, or one string that becomes a one-element argv (never split on white space); `shell=True` runs that one script string under /bin/sh -c, and a shell name runs it under that shell in the guest. `user` and `group` are ids or names the daemon resolves in the guest. `timeout_sec` is the daemon's own execution deadline. `stdin=True` keeps the child's stdin open for `write_stdin`. `exec_id` is the idempotency key: a start with an id the daemon already knows addresses that exec; when None one is minted, so a caller that may cancel should pass its own id to find the exec again with `exec`. `reap_group_on_exit` signals the whole process group once the command's own child exits; `poweroff_on_exit` powers the guest off once the group is gone (the daemon must support it); `inherit_image_env` starts the environment from the image's ENV.
        """
    def run_async(
        self,
        command: str | Sequence[str],
        *,
        shell: bool | str = False,
        cwd: str | None = None,
        env: dict[str, str] | None = None,
        user: int | str | None = None,
        group: int | str | None = None,
        timeout_sec: float | None = None,
        stdin: bool = False,
        exec_id: str | None = None,
        reap_group_on_exit: bool = False,
        poweroff_on_exit: bool = False,
        inherit_image_env: bool = False,
    ) -> Coroutine[Any, Any, ExecHandle]:
        """The awaitable twin of `run`."""
    def spawn(
        self,
        command: str | Sequence[str],
        *,
        shell: bool | str = False,
        cwd: str | None = None,
        env: dict[str, str] | None = None,
        user: int | str | None = None,
        group: int | str | None = None,
        timeout_sec: float | None = None,
        stdin: bool = False,
        exec_id: str | None = None,
        reap_group_on_exit: bool = False,
        poweroff_on_exit: bool = False,
        inherit_image_env: bool = False,
        offset: int = 0,
        reconnect: bool = True,
        max_reconnects: int | None = None,
        idle_timeout: float | None = None,
        gap_policy: str | None = None,
    ) -> ExecProcess:
        """Starts a command as `run` does (same keywords, so `spawn` and `run` with one `exec_id` address one child) and returns an ExecProcess whose `stdout` and `stderr` iterate the bytes of each side. `offset`, `reconnect`, `max_reconnects` (20 when None) and `idle_timeout` (60 s when None) steer the output stream as in `ExecHandle.stream`. `gap_policy` "error" (also for None) ends both sides with PlatformError at a range the daemon evicted; "event" records it in `gaps` and goes on. Keyword errors are raised before anything is sent."""
    def spawn_async(
        self,
        command: str | Sequence[str],
        *,
        shell: bool | str = False,
        cwd: str | None = None,
        env: dict[str, str] | None = None,
        user: int | str | None = None,
        group: int | str | None = None,
        timeout_sec: float | None = None,
        stdin: bool = False,
        exec_id: str | None = None,
        reap_group_on_exit: bool = False,
        poweroff_on_exit: bool = False,
        inherit_image_env: bool = False,
        offset: int = 0,
        reconnect: bool = True,
        max_reconnects: int | None = None,
        idle_timeout: float | None = None,
        gap_policy: str | None = None,
    ) -> Coroutine[Any, Any, ExecProcess]:
        """The awaitable twin of `spawn`."""
    def exec(self, exec_id: str) -> ExecHandle:
        """An ExecHandle for an exec started earlier, possibly by another process. Nothing is sent."""
    def run_sync(
        self,
        command: str | Sequence[str],
        *,
        timeout: float = 300.0,
        shell: bool | str = False,
        cwd: str | None = None,
        env: dict[str, str] | None = None,
        user: int | str | None = None,
        group: int | str | None = None,
        timeout_sec: float | None = None,
        stdin: bool = False,
        exec_id: str | None = None,
        reap_group_on_exit: bool = False,
        poweroff_on_exit: bool = False,
        inherit_image_env: bool = False,
    ) -> ExecResult:
        """Starts a command, waits for it (`timeout` seconds at most) and acknowledges it; returns the ExecResult with its output. A wait that runs out raises TimeoutError and leaves the exec running, its output kept until acknowledged. The keywords are those of `run`."""
    def run_sync_async(
        self,
        command: str | Sequence[str],
        *,
        timeout: float = 300.0,
        shell: bool | str = False,
        cwd: str | None = None,
        env: dict[str, str] | None = None,
        user: int | str | None = None,
        group: int | str | None = None,
        timeout_sec: float | None = None,
        stdin: bool = False,
        exec_id: str | None = None,
        reap_group_on_exit: bool = False,
        poweroff_on_exit: bool = False,
        inherit_image_env: bool = False,
    ) -> Coroutine[Any, Any, ExecResult]:
        """The awaitable twin of `run_sync`; cancelling it stops the wait as a timeout would."""
    def run_to_completion(
        self,
        command: str | Sequence[str],
        *,
        on_output: Callable[[OutputChunk], object] | None = None,
        shell: bool | str = False,
        cwd: str | None = None,
        env: dict[str, str] | None = None,
        user: int | str | None = None,
        group: int | str | None = None,
        timeout_sec: float | None = None,
        exec_id: str | None = None,
        reap_group_on_exit: bool = False,
        poweroff_on_exit: bool = False,
        inherit_image_env: bool = False,
        client_grace_sec: float = 60.0,
    ) -> ExecResult:
        """Start, stream, and collect one command: exactly one `ExecResult` back.

        The output stream is followed to the exit event, each OutputChunk handed to `on_output` in offset order (the call waits for it to return); then the exec is acknowledged and its result returned. The client deadline is `timeout_sec` plus `client_grace_sec` (eight hours without `timeout_sec`): past it the command's process group is killed and the result collected within `client_grace_sec`; if none comes back, a synthesized result (posix_exit_code 124, `synthesized` True) says so in its notes. If `on_output` raises, no more chunks are delivered, the exec is still collected, and the exception is raised then.
        """
    def run_to_completion_async(
        self,
        command: str | Sequence[str],
        *,
        on_output: Callable[[OutputChunk], object] | None = None,
        shell: bool | str = False,
        cwd: str | None = None,
        env: dict[str, str] | None = None,
        user: int | str | None = None,
        group: int | str | None = None,
        timeout_sec: float | None = None,
        exec_id: str | None = None,
        reap_group_on_exit: bool = False,
        poweroff_on_exit: bool = False,
        inherit_image_env: bool = False,
        client_grace_sec: float = 60.0,
    ) -> Coroutine[Any, Any, ExecResult]:
        """The awaitable twin of `run_to_completion`: `on_output` runs on the event loop's thread, one chunk at a time. Cancelling it stops the drive and leaves the exec running in the guest."""
    def kill(self, exec_id: str) -> bool:
        """Signals the exec's whole process group; False when nothing was signalled because the child had already been reaped."""
    def kill_async(self, exec_id: str) -> Coroutine[Any, Any, bool]:
        """The awaitable twin of `kill`."""
    def procs(self) -> list[ProcGroup]:
        """Process accounting: every registered exec with its group's live pids.

        The daemon reads `/proc` itself, so this needs no `ps` in the guest. A `ProcGroup`
        with `child_exited` and a non-empty `pids` is a command that finished while
        something it backgrounded did not; pass its `exec_id` to `kill`.
        """
    def procs_async(self) -> Coroutine[Any, Any, list[ProcGroup]]:
        """The awaitable twin of `procs`."""
    def connect_headers(self, port: int) -> dict[str, str]:
        """The endpoint-proxy headers for a connection of your own to `port` in the VM (pair them with `endpoint`): the credential and X-aws-proxy-port naming `port`; an empty dict for a direct session. Mints through this session's one credential cache when needed. The values are the credential itself: never log them."""
    def connect_headers_async(self, port: int) -> Coroutine[Any, Any, dict[str, str]]:
        """The awaitable twin of `connect_headers`."""
    def connect_subprotocols(self, port: int) -> list[str] | None:
        """The three WebSocket subprotocol values that carry the endpoint-proxy credential and `port` for a client that cannot set headers, in the order a handshake offers them; None for a direct session. The proxy strips them before the VM sees the handshake. Mints as `connect_headers` does; never log them."""
    def connect_subprotocols_async(self, port: int) -> Coroutine[Any, Any, list[str] | None]:
        """The awaitable twin of `connect_subprotocols`."""
    def upload_file(self, path: str, data: bytes, *, mode: str | None = None) -> None:
        """Writes one file in the guest, creating its parents. `mode` is an octal permission as text ("0755"), passed to the daemon as given. The body is sent from `data` itself, never copied. When the guest's default user is not root, the file is staged and installed so that user owns it; the path must then be absolute without a trailing slash."""
    def upload_file_async(
        self,
        path: str,
        data: bytes,
        *,
        mode: str | None = None,
    ) -> Coroutine[Any, Any, None]:
        """The awaitable twin of `upload_file`."""
    def download_file(
        self,
        path: str,
        *,
        start_line: int | None = None,
        end_line: int | None = None,
    ) -> bytes:
        """Reads one guest file, or the 1-based inclusive range of its lines; line 0 or an end before the start is refused before anything is sent."""
    def download_file_async(
        self,
        path: str,
        *,
        start_line: int | None = None,
        end_line: int | None = None,
    ) -> Coroutine[Any, Any, bytes]:
        """The awaitable twin of `download_file`."""
    def download_dir(self, remote: str, local_dir: _Path, globs: Sequence[str]) -> list[DownloadedFile]:
        """Packs the guest tree `remote` and writes its regular files that match at least one glob under `local_dir`, as the archive arrives; returns a DownloadedFile for each, in archive order. A glob is matched against the path a file is written to, as DownloadedFile.path gives it. `*` and `?` match "/" too, so ["**"] selects every file. Links, special files, members under .git and members with a ".." component are skipped; no link is followed and nothing is written outside `local_dir`; each file lands under its name only once written whole, without setuid, setgid or sticky bits. It makes at most 100,000 files and directories and writes at most 512 MiB of file data, the most a sync may send up and a download_file or download_tar may bring back, so a guest cannot fill the local disk or its inodes: the member that would cross either budget is refused. A failure says how many files had landed."""
    def download_dir_async(
        self,
        remote: str,
        local_dir: _Path,
        globs: Sequence[str],
    ) -> Coroutine[Any, Any, list[DownloadedFile]]:
        """The awaitable twin of `download_dir`."""
    def sync_dir(
        self,
        local_dir: _Path,
        *,
        full: bool = False,
        delete_timeout: float | None = None,
    ) -> SyncReport:
        """One sync pass making the guest's /workspace hold `local_dir`: only what changed since the manifest the last pass left in the guest travels, in one archive, packed while it is sent (its size is known from the scan before any request; a file whose size changes meanwhile fails the pass, naming it); paths gone locally are removed in the guest (never through a link, never outside /workspace). Digests of local files are remembered in the state directory, so a file whose status has not changed is not read again. `full=True` ignores the guest's manifest and sends everything. `delete_timeout` bounds the in-guest removal (seconds; 60 when None). .git, target, node_modules and .venv never travel. A name that is not UTF-8 or holds a backslash, and .quorvel-sync-manifest.json (the manifest's own name) at the top of the tree, are refused, naming the path, before anything is written to the guest: they could go up but never be removed. Passes into one session run one at a time."""
    def sync_dir_async(
        self,
        local_dir: _Path,
        *,
        full: bool = False,
        delete_timeout: float | None = None,
    ) -> Coroutine[Any, Any, SyncReport]:
        """The awaitable twin of `sync_dir`."""
    def file_exists(self, path: str) -> bool:
        """Whether a guest path exists: absence is False, every other refusal raises. The file is not read."""
    def file_exists_async(self, path: str) -> Coroutine[Any, Any, bool]:
        """The awaitable twin of `file_exists`."""
    def upload_tar(self, remote: str, archive: bytes) -> None:
        """Unpacks a tar archive under the guest directory `remote`; the body is sent from `archive` itself."""
    def upload_tar_async(self, remote: str, archive: bytes) -> Coroutine[Any, Any, None]:
        """The awaitable twin of `upload_tar`."""
    def download_tar(self, remote: str) -> bytes:
        """The raw tar stream of a guest tree."""
    def download_tar_async(self, remote: str) -> Coroutine[Any, Any, bytes]:
        """The awaitable twin of `download_tar`."""
    def tunnel(
        self,
        guest_port: int,
        *,
        bind: str | None = None,
        verify_identity: TunnelIdentity | None = None,
        max_connections: int | None = None,
    ) -> Tunnel:
        """Serves a local TCP port as a tunnel to `guest_port` in the VM and returns the running `Tunnel` at once. Each local connection gets a WebSocket of its own; with `verify_identity` (a `TunnelIdentity`) each first proves that the far end is the daemon of the VM that identity was launched with. `bind` is the "host:port" to listen on (127.0.0.1 with a port the system picks when None); `max_connections` stops accepting after that many. Whoever connects to the local port uses this session's credentials."""
    def tunnel_async(
        self,
        guest_port: int,
        *,
        bind: str | None = None,
        verify_identity: TunnelIdentity | None = None,
        max_connections: int | None = None,
    ) -> Coroutine[Any, Any, Tunnel]:
        """The awaitable twin of `tunnel`."""
    def port_forward(
        self,
        guest_port: int,
        *,
        bind: str | None = None,
        max_connections: int | None = None,
    ) -> PortForward:
        """Serves a local TCP port as an HTTP and WebSocket forward to `guest_port` in the VM and returns the running `PortForward` at once. Requests must name the local address in their Host; each is sent on with this session's proxy credential (never its agent token), and the VM's answer streams back. `bind` is the "host:port" to listen on (127.0.0.1 with a port the system picks when None); `max_connections` stops accepting after that many."""
    def port_forward_async(
        self,
        guest_port: int,
        *,
        bind: str | None = None,
        max_connections: int | None = None,
    ) -> Coroutine[Any, Any, PortForward]:
        """The awaitable twin of `port_forward`."""
    @property
    def endpoint(self) -> str:
        """The endpoint every daemon URL starts from."""
    @property
    def agent_token(self) -> str:
        """The agent token: the bearer credential of every daemon request. Never publish or log it."""
    @property
    def port(self) -> int:
        """The guest port the daemon listens on."""
    @property
    def egress_posture(self) -> str:
        """"open", "unsealed", "best-effort" or "sealed": how the launch sealed outbound traffic."""
    @property
    def proxy_mint_count(self) -> int | None:
        """Endpoint-proxy credentials minted so far; None for a session without the endpoint proxy."""

def session_constants() -> dict[str, Any]:
    """The guest daemon protocol's constants, as a new dict on every call: ports, proxy headers, token lifetimes, default waits, the exec phases and the output stream names."""

@final
class DownloadedFile:
    """One file download_dir wrote."""
    def __repr__(self) -> str: ...
    @property
    def path(self) -> str:
        """The path written, relative to the local directory (a member's leading "/" and empty or "." components are not part of it)."""
    @property
    def size(self) -> int:
        """The bytes written."""

@final
class SyncReport:
    """What one sync_dir pass did."""
    def __repr__(self) -> str: ...
    @property
    def uploaded_members(self) -> int:
        """Members the upload carried: the changed ones, or every one when `full`."""
    @property
    def uploaded_bytes(self) -> int:
        """The uploaded archive's size; 0 when nothing travelled."""
    @property
    def deleted(self) -> int:
        """Paths gone locally that were removed in the guest."""
    @property
    def refused_deletions(self) -> int:
        """Removals the guest's manifest ordered that were not done: not plain relative paths, or reached through a link or out of /workspace."""
    @property
    def full(self) -> bool:
        """No manifest was used (full=True, none in the guest, or one that did not parse), so the whole tree travelled."""
    @property
    def unchanged(self) -> bool:
        """The guest already held the tree, so nothing travelled."""


class ZarizovError(Exception):
    """Base of every exception this library raises. Carries `.code`, `.kind`, `.wire_kind`, and `.retryable` so nothing has to parse a message."""
    code: str
    kind: str
    wire_kind: str | None
    retryable: bool

class UnexpectedError(ZarizovError):
    """ERR_UNEXPECTED — no handler claimed this. A bug in the client, not the platform."""

class InvalidArgError(ZarizovError):
    """ERR_INVALID_ARG — refused locally, before any AWS call. Every trap closure lands here."""

class RetryableError(ZarizovError):
    """ERR_RETRYABLE — transient. Run the identical request again."""

class CredentialsError(ZarizovError):
    """ERR_CREDENTIALS — an identity is wrong or absent; waiting will not fix it."""

class ProtocolError(ZarizovError):
    """ERR_PROTOCOL — the daemon rejected the request on its merits. Read `.wire_kind` to tell a 400 from a 404."""

class BuildWedgedError(ZarizovError):
    """ERR_BUILD_WEDGED — the image build was never scheduled: the clientToken replay signature."""

class LaunchDiedError(ZarizovError):
    """ERR_LAUNCH_DIED — the ZarizOV reached a terminal state before RUNNING. Read the message's stateReason."""

class WindowClosedError(ZarizovError):
    """ERR_WINDOW_CLOSED — the ZarizOV ended before the resume (the suspended window, the maximum duration, or a terminate), and it can't be resumed; launch a new one. The suspended window ends a VM the idle policy suspended; an explicit suspend stayed resumable 1283 s into a 60 s window (measured 2026-10-12, us-east-1)."""

class PlatformError(ZarizovError):
    """ERR_PLATFORM — a control-plane failure with no more specific class."""

class TimeoutError(ZarizovError):
    """ERR_TIMEOUT — a client-side deadline elapsed. The VM and the exec are untouched."""

class InterruptedError(ZarizovError):
    """ERR_INTERRUPTED — interrupted after launch; teardown ran and any leak is named."""

class PreconditionError(ZarizovError):
    """ERR_PRECONDITION — a prerequisite is missing."""

class ExecFailedError(ZarizovError):
    """ERR_EXEC_FAILED — the sandbox worked and the command in it exited non-zero. The one failure that means nothing is wrong with the platform."""
