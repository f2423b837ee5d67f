"""ControlPlane against the local control plane: every method and its
awaitable twin, local refusals before any request, listings over pages,
waits, and what cancelling an awaitable does to the request behind it."""
import asyncio
import threading
import time

import pytest

import quorvel
from fakes import Reply
from quorvel import Region

DEADLINE_TAIL = (
    "This is a client-side deadline: nothing was cancelled, so the resource is in whatever state the service last "
    "reported."
)
LAUNCH_DIED_TAIL = (
    "A VM that reaches a terminal state before RUNNING died during startup, and for a hook-serving daemon that "
    "almost always means a lifecycle hook failed \u2014 the stateReason above is the only evidence left, because the "
    "VM is gone (docs/PLATFORM.md, 'ZarizOV states, and terminal states reached before RUNNING')."
)


@pytest.fixture
def plane(aws_env):
    return quorvel.ControlPlane(Region.us_east_1())


@pytest.fixture
def model(aws_env):
    return aws_env.model


def run(coro):
    return asyncio.run(coro)


# ---------------------------------------------------------------------------
# Construction
# ---------------------------------------------------------------------------


def test_construction_and_repr(aws_env, control_plane):
    plane = quorvel.ControlPlane(region=Region.us_east_1())
    assert repr(plane) == 'ControlPlane(region="us-east-1")'
    assert plane.region == Region.us_east_1() and plane.region is not plane.region
    assert quorvel.ControlPlane.__text_signature__ == "(region)"
    assert control_plane.requests == []  # building the client sends nothing
    made = run(quorvel.ControlPlane.create_async(Region.eu_west_1()))
    assert type(made) is quorvel.ControlPlane and repr(made) == 'ControlPlane(region="eu-west-1")'


def test_a_region_must_be_a_region_object(aws_env):
    with pytest.raises(TypeError) as refused:
        quorvel.ControlPlane("us-east-1")
    assert str(refused.value) == "'str' object is not an instance of 'Region'"
    assert refused.value.__notes__ == ["while processing 'region'"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'region'"):
        quorvel.ControlPlane()
    coro = quorvel.ControlPlane.create_async("us-east-1")  # converted when awaited
    with pytest.raises(TypeError, match="'str' object is not an instance of 'Region'"):
        run(coro)


def test_construction_fails_without_credentials(aws_env, control_plane):
    aws_env.without_static_key()
    with pytest.raises(quorvel.CredentialsError):
        quorvel.ControlPlane(Region.us_east_1())
    with pytest.raises(quorvel.CredentialsError):
        run(quorvel.ControlPlane.create_async(Region.us_east_1()))
    assert control_plane.requests == []


@pytest.mark.parametrize("variable", ["AWS_ENDPOINT_URL_LAMBDA", "AWS_ENDPOINT_URL"])
@pytest.mark.parametrize("value, why", [
    ("garbage", "is not an absolute URL (it needs http:// or https://)"),
    ("ftp://127.0.0.1", "has a scheme other than http or https"),
    ("https://", "has no host"),
    ("https://127.0.0.1:99999", "has an invalid port"),
])
def test_an_endpoint_url_that_does_not_parse_is_refused_naming_its_variable(aws_env, control_plane, variable,
                                                                               value, why):
    # A configuration mistake, which no retry mends: never a RetryableError.
    aws_env.mp.delenv("AWS_ENDPOINT_URL_LAMBDA")
    aws_env.mp.setenv(variable, value)
    with pytest.raises(quorvel.InvalidArgError) as refused:
        quorvel.ControlPlane(Region.us_east_1())
    assert str(refused.value) == f'the endpoint URL "{value}" from {variable} {why}'
    assert control_plane.requests == []


# ---------------------------------------------------------------------------
# VMs
# ---------------------------------------------------------------------------


def test_get_signs_and_sends_get_zarizov(aws_env, control_plane, plane, model):
    vm = model.add_vm()
    got = plane.get(vm.zarizov_id)
    assert got.id == vm.zarizov_id and got.state == "RUNNING"
    req = control_plane.last("GetZarizov")
    assert req.method == "GET" and req.path == f"/2025-09-09/dazoduve/{vm.zarizov_id}"
    assert req.signature.ok and req.access_key_id == aws_env.key.access_key_id


@pytest.mark.parametrize("zarizov_id", ["", "x" * 257])
@pytest.mark.parametrize("method", ["get", "resume", "suspend", "terminate"])
def test_vm_identifiers_are_checked_before_any_request(control_plane, plane, method, zarizov_id):
    with pytest.raises(quorvel.InvalidArgError, match="zarizovIdentifier"):
        getattr(plane, method)(zarizov_id)
    with pytest.raises(quorvel.InvalidArgError, match="zarizovIdentifier"):
        run(getattr(plane, method + "_async")(zarizov_id))
    assert control_plane.requests == []


def test_an_unknown_vm_is_the_services_not_found(control_plane, plane):
    with pytest.raises(quorvel.PlatformError) as refused:
        plane.get("zv-missing")
    assert str(refused.value).startswith("GetZarizov failed with HTTP 404: the service said ZarizOV zv-missing")


@pytest.mark.parametrize(
    "how,member,fault",
    [
        ("missing", "endpoint", "missing field `endpoint`"),
        ("duplicate", "state", "duplicate field `state`"),
        ("missing", "idlePolicy.autoResumeEnabled", "missing field `autoResumeEnabled`"),
        ("bad-json", None, None),
    ],
)
def test_an_undecodable_description_is_a_platform_error(control_plane, plane, model, how, member, fault):
    vm = model.add_vm()
    vm.idle_policy = {"maxIdleDurationSeconds": 60, "suspendedDurationSeconds": 60, "autoResumeEnabled": False}
    control_plane.malform("GetZarizov", how, member)
    with pytest.raises(quorvel.PlatformError) as refused:
        plane.get(vm.zarizov_id)
    text = str(refused.value)
    assert text.startswith("could not read the GetZarizov response (")
    assert "The service model for 2025-09-09 is what this client's shapes are transcribed from" in text
    assert vm.zarizov_id in text.split("Body: ", 1)[1]
    if fault:
        assert fault in text


def test_the_array_form_of_a_description_decodes(control_plane, plane, model):
    vm = model.add_vm()
    control_plane.malform("GetZarizov", "array")
    got = plane.get(vm.zarizov_id)
    assert (got.id, got.state, got.endpoint) == (vm.zarizov_id, "RUNNING", vm.endpoint)


@pytest.mark.parametrize(
    "kwargs,query",
    [
        ({}, ""),
        ({"image_version": "1.0"}, "imageVersion=1.0"),
        ({"image_identifier": "arn:aws:lambda:us-east-1:1:zarizov-image:a b"},
         "imageIdentifier=arn%3Aaws%3Alambda%3Aus-east-1%3A1%3Azarizov-image%3Aa%20b"),
        ({"image_identifier": "img", "image_version": "2", }, "imageIdentifier=img&imageVersion=2"),
        ({"image_identifier": None, "image_version": None}, ""),
    ],
)
def test_list_sends_only_the_filters_given(control_plane, plane, kwargs, query):
    assert plane.list(**kwargs) == []
    req = control_plane.last("ListDazoduve")
    assert req.path == "/2025-09-09/dazoduve" and req.query == query
    assert ("?" in req.target) == bool(query)


@pytest.mark.parametrize(
    "kwargs,member",
    [
        ({"image_identifier": ""}, "imageIdentifier"),
        ({"image_identifier": "x" * 257}, "imageIdentifier"),
        ({"image_version": ""}, "imageVersion"),
        ({"image_version": "1 0"}, "imageVersion"),
        ({"image_identifier": "", "image_version": ""}, "imageIdentifier"),
    ],
)
def test_list_filters_are_checked_before_any_request(control_plane, plane, kwargs, member):
    with pytest.raises(quorvel.InvalidArgError) as refused:
        plane.list(**kwargs)
    assert str(refused.value).startswith(member)
    assert control_plane.requests == []


def test_list_filters_are_keyword_only(plane):
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        plane.list("img")


def test_list_follows_every_page_including_empty_ones(control_plane, plane, model):
    vms = [model.add_vm() for _ in range(4)]
    model.page_sizes = [1, 0, 2, 0, 5]
    listed = plane.list()
    assert [s.id for s in listed] == [vm.zarizov_id for vm in vms]
    assert [len(r.query_params.get("nextToken", "")) > 0 for r in control_plane.requests_for("ListDazoduve")] == [
        False, True, True, True, True]


def test_an_id_repeated_on_a_later_page_keeps_its_place_with_the_later_content(control_plane, plane, model):
    first, second, third = (model.add_vm() for _ in range(3))
    model.page_size, model.page_overlap = 2, 1  # the second page repeats `second`

    def suspend_second_between_pages(request):
        if request.query_params.get("nextToken"):
            second.state = "SUSPENDED"
        return None  # the model answers

    control_plane.reply_with("ListDazoduve", suspend_second_between_pages)
    listed = plane.list()
    assert [(s.id, s.state) for s in listed] == [
        (first.zarizov_id, "RUNNING"), (second.zarizov_id, "SUSPENDED"), (third.zarizov_id, "RUNNING")]
    assert len(control_plane.requests_for("ListDazoduve")) == 2


def test_a_failed_page_fails_the_listing(control_plane, plane, model):
    for _ in range(3):
        model.add_vm()
    model.page_size = 1
    control_plane.reply("ListDazoduve", 400, json={"message": "bad token"},
                        headers={"x-amzn-ErrorType": "ValidationException"},
                        when=lambda r: "nextToken" in r.query_params)
    with pytest.raises(quorvel.PlatformError, match="ListDazoduve failed with HTTP 400"):
        plane.list()


def test_lifecycle_calls_return_once_the_service_accepted(control_plane, plane, model):
    vm = model.add_vm()
    assert plane.suspend(vm.zarizov_id) is None
    assert vm.state == "SUSPENDING"
    assert plane.get(vm.zarizov_id).state == "SUSPENDED"
    assert plane.resume(vm.zarizov_id) is None
    assert plane.terminate(vm.zarizov_id) is None
    assert vm.state == "TERMINATING"
    sent = [(r.operation, r.method, r.path, r.body) for r in control_plane.requests if r.operation != "GetZarizov"]
    base = f"/2025-09-09/dazoduve/{vm.zarizov_id}"
    assert sent == [
        ("SuspendZarizov", "POST", base + "/suspend", b"{}"),
        ("ResumeZarizov", "POST", base + "/resume", b"{}"),
        ("TerminateZarizov", "DELETE", base, b""),
    ]


def test_a_suspend_the_service_refuses_is_raised_unchanged(control_plane, plane, model):
    vm = model.add_vm(state="SUSPENDED")  # no local guard: the service decides
    with pytest.raises(quorvel.PlatformError, match="SuspendZarizov failed with HTTP 409"):
        plane.suspend(vm.zarizov_id)
    assert len(control_plane.requests_for("SuspendZarizov")) == 1


@pytest.mark.parametrize(
    "state,reason,closed",
    [("TERMINATED", "maximum duration reached", True), ("TERMINATING", None, True), ("RUNNING", None, False)],
)
def test_a_resume_refused_for_an_ended_vm_is_window_closed(control_plane, plane, model, state, reason, closed):
    vm = model.add_vm(state=state)
    vm.state_reason = reason
    if not closed:
        with pytest.raises(quorvel.PlatformError, match="ResumeZarizov failed with HTTP 409"):
            plane.resume(vm.zarizov_id)
        return
    with pytest.raises(quorvel.WindowClosedError) as refused:
        plane.resume(vm.zarizov_id)
    assert str(refused.value) == (
        f"zarizov {vm.zarizov_id} can't be resumed: the service refused ResumeZarizov, and GetZarizov reports the VM "
        f"{state} ({reason or 'no stateReason'}). A VM that has ended doesn't come back; launch a new one.")
    assert control_plane.operations_seen() == ["ResumeZarizov", "GetZarizov"]


# ---------------------------------------------------------------------------
# Waiting for a state
# ---------------------------------------------------------------------------


def test_a_wait_whose_first_read_is_wanted_returns_at_once(control_plane, plane, model):
    vm = model.add_vm(state="RUNNING")
    started = time.monotonic()
    got = plane.wait_for_state(vm.zarizov_id, ["SUSPENDED", "RUNNING"], poll_interval=120.0)
    assert time.monotonic() - started < 60  # no pause of a poll interval before or after the read
    assert got.state == "RUNNING" and len(control_plane.requests_for("GetZarizov")) == 1


def test_a_wait_polls_until_a_wanted_state(control_plane, plane, model):
    vm = model.add_vm(state="PENDING").then("PENDING", "PENDING", "RUNNING")
    got = plane.wait_for_state(vm.zarizov_id, ["RUNNING"], fail_on=["TERMINATED"], poll_interval=0.01)
    assert got.state == "RUNNING" and got.started_at is not None
    assert len(control_plane.requests_for("GetZarizov")) == 3


@pytest.mark.parametrize("reason,said", [("hook run failed: exit 1", "hook run failed: exit 1"),
                                         (None, "no stateReason")])
def test_a_fail_on_state_first_is_launch_died(plane, model, reason, said):
    vm = model.add_vm(state="PENDING").then(("TERMINATING", reason), "TERMINATED")
    with pytest.raises(quorvel.LaunchDiedError) as died:
        plane.wait_for_state(vm.zarizov_id, ["RUNNING"], fail_on=["TERMINATING", "TERMINATED"], poll_interval=0.01)
    assert str(died.value) == f'zarizov {vm.zarizov_id} reached TERMINATING before ["RUNNING"]: {said}. ' + (
        LAUNCH_DIED_TAIL)
    assert died.value.code == "ERR_LAUNCH_DIED" and died.value.wire_kind is None


def test_a_wait_past_its_timeout_is_a_timeout_error(control_plane, plane, model):
    vm = model.add_vm(state="PENDING")
    with pytest.raises(quorvel.TimeoutError) as late:
        plane.wait_for_state(vm.zarizov_id, ["RUNNING", "SUSPENDED"], timeout=0.2, poll_interval=0.05)
    assert str(late.value) == (
        f'zarizov {vm.zarizov_id} never reached ["RUNNING", "SUSPENDED"] (last state PENDING) within 0s. '
        + DEADLINE_TAIL)
    # Polled again after the first read (how often depends on how fast the
    # peer answers: a loaded machine may fit only two reads in the timeout).
    assert len(control_plane.requests_for("GetZarizov")) >= 2


def test_fail_on_none_means_no_failure_states(plane, model):
    vm = model.add_vm(state="TERMINATED")
    with pytest.raises(quorvel.TimeoutError, match=r"never reached \[\"RUNNING\"\] \(last state TERMINATED\)"):
        plane.wait_for_state(vm.zarizov_id, ["RUNNING"], fail_on=None, timeout=0.0, poll_interval=0.0)


@pytest.mark.parametrize(
    "kwargs,text",
    [
        ({"poll_interval": -1.0}, "-1 seconds is not a duration: it must be finite, non-negative and below 2^64"),
        ({"timeout": float("nan")}, "NaN seconds is not a duration: it must be finite, non-negative and below 2^64"),
        ({"timeout": float("inf"), "poll_interval": -0.5},
         "-0.5 seconds is not a duration: it must be finite, non-negative and below 2^64"),
        ({"timeout": 2.0**64}, None),
    ],
)
def test_wait_durations_are_refused_before_any_request(control_plane, plane, kwargs, text):
    with pytest.raises(quorvel.InvalidArgError) as refused:
        plane.wait_for_state("zv-1", ["RUNNING"], **kwargs)
    if text:
        assert str(refused.value) == text
    with pytest.raises(quorvel.InvalidArgError):
        run(plane.wait_for_state_async("zv-1", ["RUNNING"], **kwargs))
    assert control_plane.requests == []


@pytest.mark.parametrize(
    "args,kwargs,error,note",
    [
        (("zv-1", "RUNNING"), {}, "Can't extract `str` to `Vec`", "wanted"),
        (("zv-1", ["RUNNING"]), {"fail_on": "TERMINATED"}, "Can't extract `str` to `Vec`", "fail_on"),
        (("zv-1", ["RUNNING"]), {"timeout": None}, "must be real number, not NoneType", "timeout"),
        (("zv-1", [1]), {}, "'int' object is not an instance of 'str'", "wanted"),
        (("zv-1", ["RUNNING"], ["TERMINATED"]), {}, "takes 2 positional arguments but 3 were given", None),
    ],
)
def test_wait_argument_types(control_plane, plane, args, kwargs, error, note):
    with pytest.raises(TypeError) as refused:
        plane.wait_for_state(*args, **kwargs)
    assert error in str(refused.value)
    if note:
        assert refused.value.__notes__ == [f"while processing '{note}'"]
    assert control_plane.requests == []


# ---------------------------------------------------------------------------
# Images
# ---------------------------------------------------------------------------


def test_list_images_reads_every_page_in_order(control_plane, plane, model):
    names = ["a", "b", "c"]
    for name in names:
        model.add_image(name)
    model.page_sizes = [2, 0, 1]
    assert [i.name for i in plane.list_images()] == names
    assert len(control_plane.requests_for("ListZarizovImages")) == 3
    assert all("nameFilter" not in r.query_params for r in control_plane.requests_for("ListZarizovImages"))


def test_delete_image_removes_the_extra_versions_then_the_image(control_plane, plane, model):
    image = model.add_image("old", versions=("1", "2", "3"))
    assert plane.delete_image("old") is True
    assert [(r.operation, r.path_params.get("imageVersion")) for r in control_plane.requests] == [
        ("ListZarizovImageVersions", None),
        ("DeleteZarizovImageVersion", "2"),
        ("DeleteZarizovImageVersion", "3"),
        ("DeleteZarizovImage", None),
    ]
    assert image.state == "DELETED" or image.state == "DELETING"


def test_delete_image_retries_while_the_service_refuses(control_plane, plane, model):
    image = model.add_image("busy", state="CREATING")

    def created_after_two_refusals(request):
        if len(control_plane.requests_for("DeleteZarizovImage")) == 2:
            image.state = "CREATED"
        return None

    control_plane.reply_with("DeleteZarizovImage", created_after_two_refusals)
    assert plane.delete_image("busy", attempts=5, backoff=0.01) is True
    assert [r.status for r in control_plane.requests_for("DeleteZarizovImage")] == [409, 200]


@pytest.mark.parametrize(
    "identifier,kwargs,deletes",
    [
        ("busy", {"attempts": 1}, 1),
        ("busy", {"attempts": 0}, 1),
        ("busy", {"attempts": 3, "backoff": 0.0}, 3),
        ("x" * 257, {}, 0),
        ("", {}, 0),
    ],
)
def test_delete_image_answers_false_instead_of_raising(control_plane, plane, model, identifier, kwargs, deletes):
    model.add_image("busy", state="CREATING")
    assert plane.delete_image(identifier, **kwargs) is False
    assert len(control_plane.requests_for("DeleteZarizovImage")) == deletes


@pytest.mark.parametrize(
    "kwargs,error",
    [({"backoff": -1.0}, quorvel.InvalidArgError), ({"attempts": -1}, OverflowError),
     ({"attempts": "2"}, TypeError), ({"backoff": "1"}, TypeError)],
)
def test_delete_image_argument_errors_still_raise(control_plane, plane, kwargs, error):
    with pytest.raises(error):
        plane.delete_image("img", **kwargs)
    assert control_plane.requests == []


def test_image_builds_and_versions(control_plane, plane, model):
    image = model.add_image("bench", versions=("1", "2"))
    build = image.versions[1].builds[0]
    build.snapshot = {"memorySnapshotSizeInBytes": 10}
    (listed,) = plane.list_image_builds("bench", "2")
    assert listed.build_id == build.build_id and listed.memory_snapshot_size_in_bytes is None
    described = plane.get_image_build(image.arn, "2", build.build_id)
    assert described.memory_snapshot_size_in_bytes == 10
    assert control_plane.last("GetZarizovImageBuild").path == (
        "/2025-09-09/zarizov-images/arn%3Aaws%3Alambda%3Aus-east-1%3A123456789012%3Azarizov-image%3Abench"
        f"/versions/2/builds/{build.build_id}")
    assert [v.image_version for v in plane.list_image_versions("bench")] == ["1", "2"]


@pytest.mark.parametrize(
    "call,member",
    [
        (lambda p: p.list_image_builds("", "1"), "imageIdentifier"),
        (lambda p: p.list_image_builds("img", " "), "imageVersion"),
        (lambda p: p.list_image_versions("x" * 257), "imageIdentifier"),
        (lambda p: p.get_image_build("img", "1", ""), "buildId"),
        (lambda p: p.set_image_version_status("", "1", "ACTIVE"), "imageIdentifier"),
        (lambda p: p.set_image_version_status("img", "1 .0", "ACTIVE"), "imageVersion"),
    ],
)
def test_image_arguments_are_checked_before_any_request(control_plane, plane, call, member):
    with pytest.raises(quorvel.InvalidArgError) as refused:
        call(plane)
    assert str(refused.value).startswith(member)
    assert control_plane.requests == []


def test_set_image_version_status_returns_the_readback(control_plane, plane, model):
    image = model.add_image("bench", versions=("1", "2"))
    got = plane.set_image_version_status("bench", "2", "INACTIVE")
    assert (got.image_version, got.status, got.is_active) == ("2", "INACTIVE", False)
    assert image.version("2").status == "INACTIVE"
    req = control_plane.last("UpdateZarizovImageVersion")
    assert req.method == "PATCH" and req.path == "/2025-09-09/zarizov-images/bench/versions/2"
    assert req.body == b'{"status":"INACTIVE"}'


@pytest.mark.parametrize("status", ["retired", "active", "ACTIVE ", ""])
def test_an_unknown_status_is_refused_before_any_request(control_plane, plane, status):
    with pytest.raises(quorvel.InvalidArgError) as refused:
        plane.set_image_version_status("", "", status)  # the status is parsed first
    assert str(refused.value) == (
        f'unknown image version status "{status}": UpdateZarizovImageVersion takes ACTIVE or INACTIVE.')
    assert control_plane.requests == []


def test_a_readback_that_did_not_take_is_a_platform_error(control_plane, plane, model):
    image = model.add_image("bench")
    control_plane.reply_with(
        "UpdateZarizovImageVersion", lambda r: Reply(200, json=image.version("1").wire(image.arn)))
    with pytest.raises(quorvel.PlatformError) as refused:
        plane.set_image_version_status("bench", "1", "INACTIVE")
    assert str(refused.value) == (
        "UpdateZarizovImageVersion answered 2xx for version 1 of bench but read back status ACTIVE rather than the "
        "requested INACTIVE. A version that is still ACTIVE is one RunZarizov will still launch, so treating the 200 "
        "as the change having taken would leave a retired version reachable.")


# ---------------------------------------------------------------------------
# The awaitable twins
# ---------------------------------------------------------------------------


def _twins(model):
    vm = model.add_vm(state="RUNNING")
    image = model.add_image("bench", versions=("1", "2"))
    build = image.versions[0].builds[0].build_id
    return [
        ("get", (vm.zarizov_id,), {}, lambda r: r.id == vm.zarizov_id),
        ("list", (), {"image_version": "1"}, lambda r: [s.id for s in r] == [vm.zarizov_id]),
        ("wait_for_state", (vm.zarizov_id, ["RUNNING"]), {"poll_interval": 0.01}, lambda r: r.state == "RUNNING"),
        ("list_images", (), {}, lambda r: [i.name for i in r] == ["bench"]),
        ("list_image_versions", ("bench",), {}, lambda r: len(r) == 2),
        ("list_image_builds", ("bench", "1"), {}, lambda r: r[0].build_id == build),
        ("get_image_build", ("bench", "1", build), {}, lambda r: r.build_id == build),
        ("set_image_version_status", ("bench", "2", "ACTIVE"), {}, lambda r: r.status == "ACTIVE"),
        ("suspend", (vm.zarizov_id,), {}, lambda r: r is None and vm.state == "SUSPENDING"),
        ("resume", (vm.zarizov_id,), {}, lambda r: r is None),  # SUSPENDED after the waits below
        ("terminate", (vm.zarizov_id,), {}, lambda r: r is None and vm.state == "TERMINATING"),
        ("delete_image", ("bench",), {"attempts": 1}, lambda r: r is True),
    ]


@pytest.mark.parametrize("form", ["blocking", "awaitable"])
def test_every_method_has_an_awaitable_twin(control_plane, plane, model, form):
    for name, args, kwargs, check in _twins(model):
        if name == "resume":
            model.vm(args[0]).state = "SUSPENDED"
        if form == "blocking":
            result = getattr(plane, name)(*args, **kwargs)
        else:
            coro = getattr(plane, name + "_async")(*args, **kwargs)
            assert asyncio.iscoroutine(coro) or hasattr(coro, "__await__")
            result = run(coro)
        assert check(result), (name, result)
        blocking, twin = getattr(quorvel.ControlPlane, name), getattr(quorvel.ControlPlane, name + "_async")
        assert blocking.__text_signature__ == twin.__text_signature__
        assert twin.__doc__.startswith(f"The awaitable twin of `{name}`.")


def test_an_awaitable_raises_from_the_await_not_the_call(control_plane, plane):
    coro = plane.get_async(5)
    with pytest.raises(TypeError, match="'int' object is not an instance of 'str'"):
        run(coro)
    coro = plane.set_image_version_status_async("img", "1", "retired")
    with pytest.raises(quorvel.InvalidArgError, match="unknown image version status"):
        run(coro)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'zarizov_id'"):
        plane.get_async()
    assert control_plane.requests == []


def test_cancelling_a_wait_stops_the_polling(control_plane, plane, model):
    vm = model.add_vm(state="PENDING")
    # The third read is answered only once the wait has been cancelled: the
    # cancel comes while that read is on the wire, and no other can be. A
    # wait that went on would read a fourth time after the answer.
    reads, cancelled = [], threading.Event()

    def third_answered_after_the_cancel(request):
        reads.append(request)
        if len(reads) == 3:
            cancelled.wait(60)
        return None  # then the usual answer

    control_plane.reply_with("GetZarizov", third_answered_after_the_cancel)

    async def cancel_midway():
        task = asyncio.ensure_future(plane.wait_for_state_async(vm.zarizov_id, ["RUNNING"], poll_interval=0.02))
        while len(control_plane.requests_for("GetZarizov")) < 3:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    try:
        run(cancel_midway())
    finally:
        cancelled.set()
    time.sleep(1.0)  # many poll intervals after the third answer
    assert len(control_plane.requests_for("GetZarizov")) == 3
    assert vm.state == "PENDING"


THROTTLED = {"json": {"message": "slow down"}, "headers": {"x-amzn-ErrorType": "ThrottlingException"}}


@pytest.mark.parametrize(
    "name,args,operation,runs_to_end",
    [
        ("suspend", lambda vm, image: (vm.zarizov_id,), "SuspendZarizov", True),
        ("terminate", lambda vm, image: (vm.zarizov_id,), "TerminateZarizov", True),
        ("resume", lambda vm, image: (vm.zarizov_id,), "ResumeZarizov", True),
        ("set_image_version_status", lambda vm, image: (image.name, "1", "INACTIVE"), "UpdateZarizovImageVersion",
         True),
        ("delete_image", lambda vm, image: (image.name,), "ListZarizovImageVersions", True),
        ("get", lambda vm, image: (vm.zarizov_id,), "GetZarizov", False),
        ("list_images", lambda vm, image: (), "ListZarizovImages", False),
    ],
)
def test_cancelling_an_awaitable_aborts_it_unless_it_is_a_lifecycle_call(
        control_plane, plane, model, name, args, operation, runs_to_end):
    vm = model.add_vm(state="SUSPENDED" if name == "resume" else "RUNNING")
    image = model.add_image("bench")
    control_plane.reply(operation, 429, **THROTTLED)  # the first attempt is retried after a backoff

    async def cancel_during_the_backoff():
        task = asyncio.ensure_future(getattr(plane, name + "_async")(*args(vm, image)))
        while not any(r.status == 429 for r in control_plane.requests_for(operation)):
            await asyncio.sleep(0.005)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(cancel_during_the_backoff())
    if runs_to_end:
        second = control_plane.wait_for(operation, count=2, timeout=5.0)[1]
        deadline = time.monotonic() + 5.0
        while second.outcome != "replied" and time.monotonic() < deadline:
            time.sleep(0.01)
        assert second.status == 200
    else:
        time.sleep(1.0)  # well past the longest first backoff (200 ms plus jitter)
        assert [r.status for r in control_plane.requests_for(operation)] == [429]
    expected = {"suspend": "SUSPENDING", "terminate": "TERMINATING", "resume": "PENDING"}
    if name in expected:
        assert vm.state == expected[name]
    if name == "set_image_version_status":
        assert image.version("1").status == "INACTIVE"
    if name == "delete_image":
        control_plane.wait_for("DeleteZarizovImage", timeout=5.0)
