"""The Sandbox lifecycle against the local control plane and guest daemons:
launch and the wait until running, the context managers, suspend, resume,
terminate and their local guards."""
import asyncio
import base64
import json
import re
import threading

import pytest

import quorvel
from quorvel import Region

REGION = Region.us_east_1()
LIFECYCLE_OPS = {"RunZarizov", "GetZarizov", "SuspendZarizov", "ResumeZarizov", "TerminateZarizov", "ListZarizovImages"}

STATE_3 = (
    "this sandbox has already launched a VM ({} bootstrap(s), lifecycle {}), and the agent token is installed at most "
    "once per VM lifetime (STATE-3). A second VM needs a second Sandbox \u2014 reusing this one would either "
    "re-deliver a run-hook payload to a daemon whose one-shot bootstrap refuses it, or silently address two guests "
    "through one handle."
)
STATE_5 = (
    "zarizov {} is {} and a suspend is only issued from RUNNING (STATE-5). Refused here rather than by the service, "
    "because the service's answer about a non-running id does not say which of the two things went wrong \u2014 and "
    "a suspend issued from SUSPENDED is a caller who believes they resumed."
)
STATE_7 = "zarizov {} is {} and a resume is only issued from SUSPENDED (STATE-7)."
STATE_11 = (
    "zarizov {} was terminated, and a terminated VM never returns to RUNNING (STATE-11). There is nothing to resume: "
    "the guest's memory is gone, so even a call the service accepted would hand back a different machine."
)
NOT_LAUNCHED = "nothing to {}: this sandbox has not launched a VM."
NO_SESSION = (
    "this sandbox holds no session: it is {} and terminate() drops the session because the only remaining use of its "
    "cached proxy token would be a request against a VM that is going away. A new VM needs a new Sandbox."
)
WAIT_NOT_PENDING = "zarizov {} is {}; wait_until_running finishes a launch that is still PENDING"
NO_IMAGE = "no image to launch: pass RunRequest::with_image or call build_image first."
CLIENT_TOKEN_RULE = (
    "a stable client_token requires an explicit agent_token and identity=false; persist identical launch parameters "
    "before retrying"
)


def image(aws_env, name="web"):
    return aws_env.model.add_image(name).arn


def vm_calls(control_plane):
    return [op for op in control_plane.operations_seen() if op in LIFECYCLE_OPS]


def launched(aws_env, control_plane, **run_args):
    """A sandbox whose VM runs, and its session."""
    sb = quorvel.Sandbox(REGION)
    session = sb.run(image_identifier=image(aws_env), **run_args)
    return sb, session


def hold_read(control_plane, nth=1):
    """Holds the `nth` GetZarizov from now on until the returned event is set,
    then lets the control plane answer it as usual."""
    release = threading.Event()
    reads = []

    def hold(request):
        reads.append(request)
        if len(reads) == nth:
            release.wait(30)

    control_plane.reply_with("GetZarizov", hold)
    return release


# ---- Launch --------------------------------------------------------------------------------


def test_with_block_launches_waits_and_terminates(aws_env, control_plane, guests):
    arn = image(aws_env)
    aws_env.model.launch_states = ("PENDING", "PENDING", "PENDING", "RUNNING")
    guests.configure(lambda d: d.not_bootstrapped_for(1))
    token = "ab" * 32
    with quorvel.Sandbox(REGION) as sb:
        session = sb.run(image_identifier=arn, agent_token=token, client_token="ct-1")
        assert sb.lifecycle == "RUNNING" and sb.token_installed and sb.bootstrap_count == 1 and sb.image_exists

        body = control_plane.last("RunZarizov").body.decode()
        assert body == (
            '{"imageIdentifier":"' + arn + '","ingressNetworkConnectors":["arn:aws:lambda:us-east-1:aws:'
            'network-connector:aws-network-connector:ALL_INGRESS"],"idlePolicy":{"maxIdleDurationSeconds":600,'
            '"suspendedDurationSeconds":600,"autoResumeEnabled":false},"maximumDurationInSeconds":3600,'
            '"runHookPayload":"{\\"agent_token\\":\\"' + token + '\\"}","clientToken":"ct-1"}'
        )
        # Polled until RUNNING: two more PENDING reads, then RUNNING.
        assert vm_calls(control_plane) == ["RunZarizov"] + ["GetZarizov"] * 3
        daemon = guests.for_vm(sb.zarizov_id)
        health = daemon.requests_for("Health")
        assert len(health) == 2 and health[0].header("Authorization") is None
        assert session.health().bootstrapped
        assert sb.session.agent_token == token == daemon.agent_token
        assert sb.endpoint == daemon.endpoint == session.endpoint
        assert sb.suspended_window_seconds == 600.0
        assert sb.launch_image_arn == arn
        vm_id = sb.zarizov_id
    assert control_plane.last("TerminateZarizov").path == f"/2025-09-09/dazoduve/{vm_id}"
    assert sb.lifecycle == "TERMINATING" and sb.was_terminated
    assert sb.session is None


def test_an_exception_in_the_block_propagates_after_the_teardown(aws_env, control_plane, guests):
    arn = image(aws_env)
    with pytest.raises(KeyError):
        with quorvel.Sandbox(REGION) as sb:
            sb.run(image_identifier=arn)
            raise KeyError("from the block")
    assert control_plane.operations_seen().count("TerminateZarizov") == 1
    # A teardown that fails is not raised either.
    control_plane.reply("TerminateZarizov", 409, json={"message": "busy"}, times=None)
    with quorvel.Sandbox(REGION) as other:
        other.run(image_identifier=arn)
    assert other.lifecycle == "TERMINATING"


def test_async_with_and_run_async(aws_env, control_plane, guests):
    arn = image(aws_env)

    async def main():
        async with quorvel.Sandbox(REGION) as sb:
            session = await sb.run_async(image_identifier=arn)
            health = await session.health_async()
            return sb, health

    sb, health = asyncio.run(main())
    assert health.bootstrapped
    assert vm_calls(control_plane) == ["RunZarizov", "GetZarizov", "TerminateZarizov"]
    assert sb.lifecycle == "TERMINATING"

    made = asyncio.run(quorvel.Sandbox.create_async(REGION))
    assert repr(made) == 'Sandbox(lifecycle="PENDING", zarizov_id=None, bootstrap_count=0)'


def test_generated_tokens_and_the_launch_options(aws_env, control_plane, guests):
    arn = image(aws_env)
    sb = quorvel.Sandbox(REGION)
    sb.run(
        image_identifier="web", launch_env={"HTTP_PROXY": "http://mine:1", "A": "1"}, deny_egress=True, shell=True,
        max_idle_sec=120, suspended_sec=90, auto_resume=True, max_duration_sec=7200, token_scope="job-7",
        log_group="/my/group",
    )
    assert [r.query_params.get("nameFilter") for r in control_plane.requests_for("ListZarizovImages")] == ["web"]
    body = control_plane.last("RunZarizov").json()
    assert body["imageIdentifier"] == arn and sb.launch_image_arn == arn
    assert body["ingressNetworkConnectors"] == [
        "arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:HTTP_INGRESS",
        "arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:SHELL_INGRESS",
    ]
    assert body["idlePolicy"] == {"maxIdleDurationSeconds": 120, "suspendedDurationSeconds": 90, "autoResumeEnabled": True}
    assert body["maximumDurationInSeconds"] == 7200
    assert body["logging"] == {"cloudWatch": {"logGroup": "/my/group"}}
    assert re.fullmatch(r"run-job-7-[0-9a-f]{16}", body["clientToken"])
    payload = json.loads(body["runHookPayload"])
    assert re.fullmatch(r"[0-9a-f]{64}", payload["agent_token"])
    black_hole = "http://127.0.0.1:1"
    assert payload["env"] == {
        "A": "1", "HTTP_PROXY": "http://mine:1", "HTTPS_PROXY": black_hole, "ALL_PROXY": black_hole,
        "http_proxy": black_hole, "https_proxy": black_hole, "all_proxy": black_hole,
    }
    assert sb.session.egress_posture == "best-effort"
    assert sb.suspended_window_seconds == 90.0
    sb.terminate()


def test_identity_launch_delivers_the_seed_and_keeps_the_host_half(aws_env, control_plane, guests):
    sb, _ = launched(aws_env, control_plane, identity=True)
    daemon = guests.for_vm(sb.zarizov_id)
    assert len(base64.b64decode(daemon.identity_seed)) == 32
    assert len(base64.b64decode(daemon.identity_host_public_key)) == 32
    sb.terminate()


def test_wait_false_then_wait_until_running(aws_env, control_plane, guests):
    aws_env.model.launch_states = ("PENDING", "PENDING", "RUNNING")
    sb = quorvel.Sandbox(REGION)
    session = sb.run(image_identifier=image(aws_env), wait=False)
    assert sb.lifecycle == "PENDING" and sb.bootstrap_count == 0 and not sb.token_installed
    assert vm_calls(control_plane) == ["RunZarizov"]
    assert session.endpoint == sb.endpoint
    again = sb.wait_until_running(timeout=30)
    assert sb.lifecycle == "RUNNING" and sb.bootstrap_count == 1 and sb.token_installed
    assert again.health().bootstrapped
    with pytest.raises(quorvel.InvalidArgError) as e:
        sb.wait_until_running()
    assert str(e.value) == WAIT_NOT_PENDING.format(sb.zarizov_id, "RUNNING")
    sb.terminate()


@pytest.mark.parametrize(
    "died, reason, shown",
    [
        ("TERMINATED", "the run hook exited 3", "the run hook exited 3"),
        ("SUSPENDED", None, "no stateReason"),
    ],
)
def test_a_vm_that_dies_before_running(aws_env, control_plane, guests, died, reason, shown):
    aws_env.model.launch_states = ("PENDING", (died, reason))
    sb = quorvel.Sandbox(REGION)
    with pytest.raises(quorvel.LaunchDiedError) as e:
        sb.run(image_identifier=image(aws_env))
    assert str(e.value).startswith(f"zarizov {sb.zarizov_id} reached {died} before [\"RUNNING\"]: {shown}. ")
    assert sb.lifecycle == "PENDING" and sb.bootstrap_count == 0
    with pytest.raises(quorvel.InvalidArgError) as again:
        sb.run(image_identifier=image(aws_env))
    assert str(again.value) == STATE_3.format(0, "PENDING")
    sb.terminate()


def test_a_replayed_launch_resumes_a_suspended_vm_once(aws_env, control_plane, guests):
    aws_env.model.launch_states = ("PENDING", "SUSPENDED")
    sb = quorvel.Sandbox(REGION)
    sb.run(image_identifier=image(aws_env), agent_token="cd" * 32, client_token="stable-1")
    # SUSPENDED, then the resume (PENDING), then RUNNING.
    assert vm_calls(control_plane) == ["RunZarizov", "GetZarizov", "ResumeZarizov", "GetZarizov"]
    assert sb.lifecycle == "RUNNING"
    sb.terminate()


def test_the_wait_gives_up_at_its_deadline(aws_env, control_plane, guests):
    aws_env.model.launch_states = ("PENDING",) * 50
    sb = quorvel.Sandbox(REGION)
    with pytest.raises(quorvel.TimeoutError) as e:
        sb.run(image_identifier=image(aws_env), ready_timeout=1.5)
    # The message gives the time actually waited (the deadline plus up to one
    # poll, more on a loaded machine), in whole seconds.
    m = re.match(rf'zarizov {sb.zarizov_id} never reached \["RUNNING"\] \(last state PENDING\) within (\d+)s\. ', str(e.value))
    assert m, str(e.value)
    assert int(m.group(1)) >= 2
    assert sb.lifecycle == "PENDING"
    sb.terminate()


# ---- Local refusals: no call is made --------------------------------------------------------


def test_run_refusals_before_any_call(aws_env, control_plane):
    cases = [
        ({}, quorvel.PreconditionError, NO_IMAGE),
        ({"image_identifier": "arn:x", "client_token": "ct"}, quorvel.InvalidArgError, CLIENT_TOKEN_RULE),
        ({"image_identifier": "arn:x", "client_token": "ct", "agent_token": "t", "identity": True},
         quorvel.InvalidArgError, CLIENT_TOKEN_RULE),
        ({"image_identifier": "arn:x", "egress": True, "deny_egress": True}, quorvel.InvalidArgError, None),
        ({"image_identifier": "arn:x", "log_stream": "s"}, quorvel.InvalidArgError, None),
        ({"image_identifier": "arn:x", "ready_timeout": -1.0}, quorvel.InvalidArgError,
         "-1 seconds is not a duration: it must be finite, non-negative and below 2^64"),
    ]
    for kwargs, error, text in cases:
        sb = quorvel.Sandbox(REGION)
        with pytest.raises(error) as e:
            sb.run(**kwargs)
        if text is not None:
            assert str(e.value) == text, kwargs
        assert sb.zarizov_id is None and sb.lifecycle == "PENDING"
    assert control_plane.requests == []


def test_a_name_no_image_carries(aws_env, control_plane):
    aws_env.model.add_image("other")
    sb = quorvel.Sandbox(REGION)
    with pytest.raises(quorvel.PreconditionError) as e:
        sb.run(image_identifier="web")
    assert str(e.value).startswith('no image named web exists in us-east-1 (the listing was read to its last page')
    assert control_plane.operations_seen() == ["ListZarizovImages"]


def test_a_fresh_sandbox(aws_env, control_plane):
    sb = quorvel.Sandbox(REGION)
    assert repr(sb) == 'Sandbox(lifecycle="PENDING", zarizov_id=None, bootstrap_count=0)'
    assert (sb.lifecycle, sb.zarizov_id, sb.endpoint, sb.session, sb.image, sb.state_reason) == (
        "PENDING", None, None, None, None, None)
    assert not (sb.token_installed or sb.image_exists or sb.was_terminated or sb.adopted or sb.is_detached)
    assert sb.bootstrap_count == 0 and sb.suspended_window_seconds is None and sb.launch_image_arn is None
    for method, word in [(sb.suspend, "suspend"), (sb.resume, "resume"), (sb.wait_until_running, "wait_until_running"),
                         (sb.detach, "detach")]:
        with pytest.raises(quorvel.PreconditionError) as e:
            method()
        assert str(e.value) == NOT_LAUNCHED.format(word)
    report = sb.terminate()
    assert (report.terminate_accepted, report.failures, report.lifecycle, report.image_deleted) == (
        False, [], "PENDING", None)
    assert control_plane.requests == []


def test_constructor_refuses_a_region_name(aws_env):
    with pytest.raises(TypeError) as e:
        quorvel.Sandbox("us-east-1")
    assert "'str' object is not an instance of 'Region'" in str(e.value)


def test_state_guards_with_their_texts_and_no_call(aws_env, control_plane, guests):
    sb, _ = launched(aws_env, control_plane)
    vm = sb.zarizov_id
    control_plane.clear_requests()
    with pytest.raises(quorvel.InvalidArgError) as e:
        sb.run(image_identifier="arn:x")
    assert str(e.value) == STATE_3.format(1, "RUNNING")
    assert control_plane.requests == []

    assert sb.suspend() == "SUSPENDED"
    control_plane.clear_requests()
    with pytest.raises(quorvel.InvalidArgError) as e:
        sb.suspend()
    assert str(e.value) == STATE_5.format(vm, "SUSPENDED")
    assert control_plane.requests == []

    sb.terminate()
    control_plane.clear_requests()
    with pytest.raises(quorvel.InvalidArgError) as e:
        sb.resume()
    assert str(e.value) == STATE_11.format(vm)
    with pytest.raises(quorvel.InvalidArgError) as e:
        sb.suspend()
    assert str(e.value) == STATE_5.format(vm, "TERMINATING")
    assert control_plane.requests == []


def test_resume_of_a_running_handle_asks_the_service_first(aws_env, control_plane, guests):
    sb, _ = launched(aws_env, control_plane)
    control_plane.clear_requests()
    with pytest.raises(quorvel.InvalidArgError) as e:
        sb.resume()
    assert str(e.value) == STATE_7.format(sb.zarizov_id, "RUNNING")
    assert vm_calls(control_plane) == ["GetZarizov"]

    # The platform suspended it behind this handle's back.
    aws_env.model.vm(sb.zarizov_id).then("SUSPENDED")
    control_plane.clear_requests()
    sb.resume()
    assert vm_calls(control_plane) == ["GetZarizov", "ResumeZarizov", "GetZarizov"]
    assert sb.lifecycle == "RUNNING"
    sb.terminate()


@pytest.mark.parametrize("reason, shown", [("maximum duration reached", "maximum duration reached"), (None, "no stateReason")])
def test_resume_of_a_vm_that_ended(aws_env, control_plane, guests, reason, shown):
    sb, _ = launched(aws_env, control_plane)
    aws_env.model.vm(sb.zarizov_id).then(("TERMINATED", reason))
    with pytest.raises(quorvel.WindowClosedError) as e:
        sb.resume()
    assert str(e.value) == (
        f"zarizov {sb.zarizov_id} can't be resumed: GetZarizov reports the VM TERMINATED ({shown}). A VM that has "
        "ended doesn't come back; launch a new one."
    )
    assert sb.was_terminated and sb.lifecycle == "TERMINATED"
    sb.terminate()


# ---- Suspend, resume, terminate -----------------------------------------------------------------


def test_suspend_and_resume_follow_the_vm_and_mint_afresh(aws_env, control_plane, guests):
    sb, session = launched(aws_env, control_plane)
    before = session.endpoint
    session.health()
    minted = session.proxy_mint_count
    assert minted >= 1

    assert sb.suspend() == "SUSPENDED"
    assert sb.lifecycle == "SUSPENDED"
    aws_env.model.resume_moves_endpoint = True
    resumed = sb.resume()
    assert sb.lifecycle == "RUNNING"
    # Every handle made from the session sees the new endpoint.
    assert session.endpoint == resumed.endpoint == sb.endpoint != before
    assert session.proxy_mint_count == minted  # nothing minted until the next request
    assert session.health().bootstrapped
    assert session.proxy_mint_count == minted + 1
    assert guests.for_vm(sb.zarizov_id).endpoint == session.endpoint
    sb.terminate()


def test_a_vm_that_ends_while_suspending(aws_env, control_plane, guests):
    sb, _ = launched(aws_env, control_plane)
    aws_env.model.suspend_states = ("SUSPENDING", "TERMINATED")
    assert sb.suspend() == "TERMINATED"
    assert sb.was_terminated and sb.lifecycle == "TERMINATED"
    with pytest.raises(quorvel.InvalidArgError) as e:
        sb.resume()
    assert str(e.value) == STATE_11.format(sb.zarizov_id)
    sb.terminate()


def test_terminate_options(aws_env, control_plane, guests):
    cases = [
        ({}, "TERMINATING", 0),
        ({"wait_for_terminated": True}, "TERMINATED", 1),
        ({"wait_for_terminated": 2.5}, "TERMINATED", 1),
        ({"delete_image": True, "delete_log_group": True, "delete_attempts": 1, "delete_backoff": 0}, "TERMINATING", 0),
    ]
    for kwargs, lifecycle, waits in cases:
        sb, _ = launched(aws_env, control_plane)
        control_plane.clear_requests()
        report = sb.terminate(**kwargs)
        assert report.terminate_accepted and report.lifecycle == lifecycle == sb.lifecycle, kwargs
        assert report.failures == [] and report.undeleted == [] and not report.leaked
        # No image was built by this sandbox, so there is nothing to delete.
        assert report.image_deleted is (False if kwargs.get("delete_image") else None)
        assert vm_calls(control_plane) == ["TerminateZarizov"] + ["GetZarizov"] * waits
        assert repr(report) == "TeardownReport(terminate_accepted=true, leaked=false, undeleted=[])"
        assert report.to_dict() == {
            "terminateAccepted": True, "imageDeleted": report.image_deleted, "lifecycle": lifecycle,
            "undeleted": [], "failures": [], "leaked": False,
        }
        assert list(report.to_dict()) == ["terminateAccepted", "imageDeleted", "lifecycle", "undeleted", "failures", "leaked"]


def test_terminate_reports_what_it_could_not_do(aws_env, control_plane, guests):
    sb, _ = launched(aws_env, control_plane)
    control_plane.reply("TerminateZarizov", 409, json={"message": "busy"}, headers={"x-amzn-ErrorType": "ConflictException"})
    report = sb.terminate()
    assert not report.terminate_accepted and report.leaked
    assert report.undeleted == [sb.zarizov_id]
    assert len(report.failures) == 1 and report.failures[0].startswith(f"terminate {sb.zarizov_id}: ")
    assert repr(report) == f'TeardownReport(terminate_accepted=false, leaked=true, undeleted=["{sb.zarizov_id}"])'
    # terminate has no guard: it may be called again.
    assert sb.terminate().terminate_accepted


def test_terminate_refuses_bad_options_before_tearing_down(aws_env, control_plane, guests):
    sb, _ = launched(aws_env, control_plane)
    control_plane.clear_requests()
    for kwargs in [{"delete_backoff": -1}, {"wait_for_terminated": -2.5}, {"delete_image": None}]:
        with pytest.raises((quorvel.InvalidArgError, TypeError)):
            sb.terminate(**kwargs)
    assert control_plane.requests == [] and sb.lifecycle == "RUNNING"
    sb.terminate()


def test_sessions_through_the_sandbox(aws_env, control_plane, guests):
    sb, returned = launched(aws_env, control_plane)
    first, second = sb.session, sb.session
    assert first is not second and first.endpoint == second.endpoint == returned.endpoint
    sb.terminate()
    assert sb.session is None
    for held in (first, returned):
        with pytest.raises(quorvel.PreconditionError) as e:
            held.health()
        assert str(e.value) == NO_SESSION.format("TERMINATING")


# ---- Mended faults --------------------------------------------------------------------------


@pytest.mark.parametrize("failure", ["reply lost", "refused"])
def test_a_failed_launch_keeps_its_client_token_only_when_a_vm_may_exist(aws_env, control_plane, guests, failure):
    arn = image(aws_env)
    if failure == "reply lost":
        control_plane.malform("RunZarizov", "bad-json")  # the service started the VM; its answer never arrived
    else:
        control_plane.reply("RunZarizov", 400, json={"message": "no"}, headers={"x-amzn-ErrorType": "ValidationException"})
    sb = quorvel.Sandbox(REGION)
    with pytest.raises(quorvel.ZarizovError) as e:
        sb.run(image_identifier=arn)
    first = control_plane.last("RunZarizov").json()
    assert sb.zarizov_id is None
    kept = failure == "reply lost"
    assert (f"RunZarizov went out with the client token {first['clientToken']}," in str(e.value)) is kept

    sb.run(image_identifier=arn)
    second = control_plane.last("RunZarizov").json()
    assert (second["clientToken"] == first["clientToken"]) is kept
    assert (second["runHookPayload"] == first["runHookPayload"]) is kept
    # One VM, whose daemon accepts this sandbox's token.
    assert len(aws_env.model.vms) == 1 and sb.lifecycle == "RUNNING"
    assert sb.session.agent_token == guests.for_vm(sb.zarizov_id).agent_token
    sb.terminate()


def refuse_once(control_plane, operation):
    control_plane.reply(operation, 403, json={"message": "denied"}, headers={"x-amzn-ErrorType": "AccessDeniedException"})


def test_after_a_failed_suspend_wait_the_next_call_reads_the_service(aws_env, control_plane, guests):
    sb, _ = launched(aws_env, control_plane)
    refuse_once(control_plane, "GetZarizov")
    with pytest.raises(quorvel.ZarizovError):
        sb.suspend()
    assert sb.lifecycle == "SUSPENDING"
    # The VM did suspend; the next call learns so and resumes it.
    control_plane.clear_requests()
    sb.resume()
    assert vm_calls(control_plane)[:2] == ["GetZarizov", "ResumeZarizov"]
    assert sb.lifecycle == "RUNNING"

    # A VM still SUSPENDING when the next call reads it is read again by the call after.
    aws_env.model.suspend_states = ("SUSPENDING", "SUSPENDING", "SUSPENDED")
    refuse_once(control_plane, "GetZarizov")
    with pytest.raises(quorvel.ZarizovError):
        sb.suspend()
    with pytest.raises(quorvel.InvalidArgError) as e:
        sb.resume()
    assert str(e.value) == STATE_7.format(sb.zarizov_id, "SUSPENDING")
    sb.resume()
    assert sb.lifecycle == "RUNNING"
    aws_env.model.suspend_states = ("SUSPENDING", "SUSPENDED")

    # The same after a failed resume wait: the VM runs again, which the next
    # call learns before its guard (here STATE-7, since nothing is left to resume).
    assert sb.suspend() == "SUSPENDED"
    refuse_once(control_plane, "GetZarizov")
    with pytest.raises(quorvel.ZarizovError):
        sb.resume()
    assert sb.lifecycle == "SUSPENDED"
    control_plane.clear_requests()
    with pytest.raises(quorvel.InvalidArgError) as e:
        sb.resume()
    assert str(e.value) == STATE_7.format(sb.zarizov_id, "RUNNING")
    assert vm_calls(control_plane) == ["GetZarizov"]
    assert sb.session.health().bootstrapped
    assert sb.suspend() == "SUSPENDED"
    sb.terminate()


# ---- Concurrency and cancellation ---------------------------------------------------------------


def test_a_getter_waits_for_the_run_in_flight(aws_env, control_plane, guests):
    arn = image(aws_env)
    aws_env.model.launch_states = ("PENDING", "PENDING", "PENDING", "RUNNING")
    sb = quorvel.Sandbox(REGION)
    runner = threading.Thread(target=sb.run, kwargs={"image_identifier": arn})
    runner.start()
    control_plane.wait_for("RunZarizov")
    assert sb.lifecycle == "RUNNING" and sb.bootstrap_count == 1
    runner.join()
    sb.terminate()


def test_cancelling_run_async_lets_the_launch_finish(aws_env, control_plane, guests):
    arn = image(aws_env)
    aws_env.model.launch_states = ("PENDING", "PENDING", "PENDING", "RUNNING")
    sb = quorvel.Sandbox(REGION)

    async def main():
        task = asyncio.ensure_future(sb.run_async(image_identifier=arn))
        await asyncio.get_running_loop().run_in_executor(None, control_plane.wait_for, "RunZarizov")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert sb.lifecycle == "RUNNING" and sb.bootstrap_count == 1  # the getter waits for the launch
    assert len(control_plane.requests_for("GetZarizov")) == 3
    sb.terminate()


def test_cancelling_suspend_async_lets_the_suspend_finish(aws_env, control_plane, guests):
    sb, _ = launched(aws_env, control_plane)
    release = hold_read(control_plane)  # the suspend wait's first read, until the cancel is in

    async def main():
        task = asyncio.ensure_future(sb.suspend_async())
        await asyncio.get_running_loop().run_in_executor(None, control_plane.wait_for, "SuspendZarizov")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    try:
        asyncio.run(main())
    finally:
        release.set()
    assert sb.lifecycle == "SUSPENDED"  # the getter waits for the suspend to end
    sb.terminate()


def test_cancelling_wait_until_running_async_stops_the_wait(aws_env, control_plane, guests):
    aws_env.model.launch_states = ("PENDING",) * 3 + ("RUNNING",)
    sb = quorvel.Sandbox(REGION)
    sb.run(image_identifier=image(aws_env), wait=False)
    control_plane.clear_requests()
    # The wait's second read is held until the test lets it go, so the cancel
    # lands while the wait is under way, however slowly each side runs.
    release = hold_read(control_plane, nth=2)

    async def main():
        task = asyncio.ensure_future(sb.wait_until_running_async(timeout=60))
        await asyncio.get_running_loop().run_in_executor(None, control_plane.wait_for, "GetZarizov", 2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    try:
        asyncio.run(main())
        # The getter waits for the sandbox's operation in flight: it answers
        # once the cancelled wait has ended, its read still unanswered.
        assert sb.lifecycle == "PENDING"
        assert len(control_plane.requests_for("GetZarizov")) == 2
    finally:
        release.set()
    sb.wait_until_running(timeout=60)
    assert sb.lifecycle == "RUNNING"
    sb.terminate()


# ---- egress_posture_for -------------------------------------------------------------------


CONNECTOR = "arn:aws:lambda:us-east-1:123456789012:network-connector:abc"


@pytest.mark.parametrize(
    "kwargs, posture",
    [
        ({}, "unsealed"),
        ({"egress": True}, "open"),
        ({"deny_egress": True}, "best-effort"),
        ({"connectors": [CONNECTOR]}, "unsealed"),
        ({"connectors": [CONNECTOR], "region": REGION}, "unsealed"),
        ({"connectors": [CONNECTOR], "deny_egress": True}, "best-effort"),
    ],
)
def test_egress_posture_for(kwargs, posture):
    assert quorvel.egress_posture_for(**kwargs) == posture


@pytest.mark.parametrize(
    "kwargs, named",
    [
        ({"egress": True, "deny_egress": True}, "egress and deny_egress ask for opposite things"),
        ({"connectors": ["arn:aws:lambda"]}, "<region>"),
        ({"connectors": [CONNECTOR], "region": Region.eu_west_1()}, "eu-west-1"),
        ({"connectors": [CONNECTOR], "egress": True}, None),
        ({"connectors": [CONNECTOR] * 11}, "egressNetworkConnectors"),
    ],
)
def test_egress_posture_for_refusals(kwargs, named):
    with pytest.raises(quorvel.InvalidArgError) as e:
        quorvel.egress_posture_for(**kwargs)
    if named:
        assert named in str(e.value)
