"""The module frame: what `quorvel` publishes and how its exceptions look."""
import os
import pathlib
import shutil
import subprocess

import pytest

import quorvel

EXCEPTIONS = [
    ("UnexpectedError", "ERR_UNEXPECTED", "ERR_UNEXPECTED \u2014 no handler claimed this. A bug in the client, not the platform."),
    ("InvalidArgError", "ERR_INVALID_ARG", "ERR_INVALID_ARG \u2014 refused locally, before any AWS call. Every trap closure lands here."),
    ("RetryableError", "ERR_RETRYABLE", "ERR_RETRYABLE \u2014 transient. Run the identical request again."),
    ("CredentialsError", "ERR_CREDENTIALS", "ERR_CREDENTIALS \u2014 an identity is wrong or absent; waiting will not fix it."),
    ("ProtocolError", "ERR_PROTOCOL", "ERR_PROTOCOL \u2014 the daemon rejected the request on its merits. Read `.wire_kind` to tell a 400 from a 404."),
    ("BuildWedgedError", "ERR_BUILD_WEDGED", "ERR_BUILD_WEDGED \u2014 the image build was never scheduled: the clientToken replay signature."),
    ("LaunchDiedError", "ERR_LAUNCH_DIED", "ERR_LAUNCH_DIED \u2014 the ZarizOV reached a terminal state before RUNNING. Read the message's stateReason."),
    ("WindowClosedError", "ERR_WINDOW_CLOSED", "ERR_WINDOW_CLOSED \u2014 the ZarizOV ended before the resume (the suspended window, the maximum duration, or a terminate), and it can't be resumed; launch a new one. The suspended window ends a VM the idle policy suspended; an explicit suspend stayed resumable 1283 s into a 60 s window (measured 2026-10-12, us-east-1)."),
    ("PlatformError", "ERR_PLATFORM", "ERR_PLATFORM \u2014 a control-plane failure with no more specific class."),
    ("TimeoutError", "ERR_TIMEOUT", "ERR_TIMEOUT \u2014 a client-side deadline elapsed. The VM and the exec are untouched."),
    ("InterruptedError", "ERR_INTERRUPTED", "ERR_INTERRUPTED \u2014 interrupted after launch; teardown ran and any leak is named."),
    ("PreconditionError", "ERR_PRECONDITION", "ERR_PRECONDITION \u2014 a prerequisite is missing."),
    ("ExecFailedError", "ERR_EXEC_FAILED", "ERR_EXEC_FAILED \u2014 the sandbox worked and the command in it exited non-zero. The one failure that means nothing is wrong with the platform."),
]


def test_version_and_core_version_agree():
    assert quorvel.__version__ == "1.1.1"
    assert quorvel.core_version() == "1.1.1"
    first, second = quorvel.core_version(), quorvel.core_version()
    assert type(first) is str and type(second) is str
    assert first == second and first is not second  # a new str on every call
    assert quorvel.core_version.__text_signature__ == "()"


# Everything the module publishes, in publication order: by group (agents,
# control, core, cost, exec, hooks, keepalive, names, preflight, process,
# provision, region, sandbox, serve, session, sync), classes before functions.
PUBLICATION_ORDER = [
    "AgentSpec", "AgentVm", "BearerToken",
    "agent_constants", "install_agent_access", "install_agent_access_async", "installed_agents",
    "installed_agents_async", "mint_bedrock_token", "mint_bedrock_token_async",
    "mint_bedrock_token_with_credentials", "prompt_agent", "prompt_agent_async",
    "ControlPlane", "IdlePolicy", "ImageBuild", "ImageSummary", "ImageVersion", "Zarizov", "DazoduvEummary",
    "core_version",
    "Amount", "BudgetVerdict", "CostReport", "Duration", "EstimatedUsd", "LineItem", "RateTable",
    "ResidencyComparison", "SizeClass", "Total", "Unpriced",
    "build_unpriced_reason", "check_budget", "compare_residency", "cost_constants", "estimate_run", "run_report",
    "ExecStream", "ExecHandle", "ExecResult", "Exit", "Gap", "OutputChunk", "StdinAck",
    "BuildHookTimeout", "RunHookTimeout",
    "KeepAwake", "KeepAwakeReport",
    "NameRecord", "NameRegistry",
    "PreflightCheck", "PreflightReport", "preflight", "preflight_async",
    "ByteStream", "ExecProcess", "OutputGap",
    "ProvisionedRozovu", "provision_rozovu", "provision_rozovu_async", "provision_rozovu_report",
    "provision_rozovu_report_async",
    "Region",
    "BaseImage", "Detached", "EnsuredImage", "Image", "ManagedBaseVersion", "Sandbox", "TeardownReport",
    "egress_posture_for", "wrap_dockerfile",
    "ConnectionEnd", "PortForward", "PortForwardReport", "Tunnel", "TunnelIdentity", "TunnelReport",
    "HandlerOutcome", "Health", "HookObservation", "IdentityStep", "ProcGroup", "Session", "session_constants",
    "DownloadedFile", "SyncReport",
]


def test_the_publication_list_is_complete():
    assert len(PUBLICATION_ORDER) == 62 + 26 == len(set(PUBLICATION_ORDER))


def test_all_lists_what_is_published_in_order_and_closes_with_the_exceptions():
    tail = ["__version__", "ZarizovError"] + [name for name, _, _ in EXCEPTIONS]
    assert quorvel.__all__[-len(tail):] == tail
    published = quorvel.__all__[: -len(tail)]
    assert set(published) <= set(PUBLICATION_ORDER)
    assert published == [name for name in PUBLICATION_ORDER if name in published]
    assert {"core_version", "Region"} <= set(published)
    for name in quorvel.__all__:
        assert hasattr(quorvel, name)
    assert quorvel.__doc__ == "The DazodUVe client, as Python sees it."


def test_every_module_function_is_bound_to_the_module():
    functions = [name for name in PUBLICATION_ORDER if not isinstance(getattr(quorvel, name), type)]
    assert len(functions) == 26
    assert [name for name in functions if getattr(quorvel, name).__self__ is not quorvel] == []


def test_sandbox_preflight_has_no_awaitable_twin():
    # A check that sends nothing; the module's own preflight has its twin.
    assert callable(quorvel.Sandbox.preflight)
    assert not hasattr(quorvel.Sandbox, "preflight_async")
    assert callable(quorvel.preflight_async)


@pytest.mark.parametrize("name,code,doc", EXCEPTIONS)
def test_exception_classes(name, code, doc):
    cls = getattr(quorvel, name)
    assert cls.__bases__ == (quorvel.ZarizovError,)
    assert cls.__module__ == "quorvel" and cls.__name__ == name
    assert cls.__doc__ == doc


def test_base_exception_class():
    base = quorvel.ZarizovError
    assert base.__bases__ == (Exception,)
    assert base.__module__ == "quorvel"
    assert base.__doc__ == (
        "Base of every exception this library raises. Carries `.code`, `.kind`, `.wire_kind`, "
        "and `.retryable` so nothing has to parse a message."
    )


def test_module_errors_do_not_alias_builtins():
    assert quorvel.TimeoutError is not TimeoutError
    assert not issubclass(quorvel.TimeoutError, TimeoutError)
    assert quorvel.InterruptedError is not InterruptedError
    assert not issubclass(quorvel.InterruptedError, InterruptedError)


def test_classes_belong_to_the_module_and_have_no_constructor_unless_given():
    assert quorvel.Region.__module__ == "quorvel"
    with pytest.raises(TypeError):
        quorvel.Region()
    assert "ExecStreamNext" not in dir(quorvel) and "ByteStreamNext" not in dir(quorvel)


def test_attributes_are_read_only():
    r = quorvel.Region.us_east_1()
    with pytest.raises(AttributeError):
        r.name = "x"
    with pytest.raises(AttributeError):
        r.anything = 1


def _module_file():
    return pathlib.Path(quorvel.__file__)


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_the_module_exports_only_its_entry_point():
    out = subprocess.run(["nm", "-D", "--defined-only", str(_module_file())], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_quorvel"]


def test_module_is_built_for_the_stable_abi():
    assert _module_file().name.endswith(".abi3.so")
