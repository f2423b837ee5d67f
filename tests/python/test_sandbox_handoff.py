"""Handing a VM from one process to another (detach and adopt), and the
warning for a sandbox dropped while its VM may still bill."""
import asyncio
import gc
import json
import os
import subprocess
import sys
import textwrap

import pytest

import quorvel
from quorvel import Region

REGION = Region.us_east_1()
DETACHED = (
    "cannot {0}: zarizov {1} was detached and belongs to whoever adopts it. Adopt it with `Sandbox::adopt` and {0} "
    "through that handle."
)
WARNING_HEAD = (
    "warning: the Sandbox for zarizov {0} was dropped in {1} without terminate() or detach(). Nothing was torn down "
    "\u2014 "
)
WARNING_TAIL = (
    " {1} is the state this sandbox last saw, and the platform may have suspended or ended the VM since. A VM that's "
    "still live bills until it ends, at its maximumDurationInSeconds ceiling at the latest: terminate it with "
    "`quorvel terminate {0}`."
)
STATE_11 = (
    "zarizov {} was terminated, and a terminated VM never returns to RUNNING (STATE-11). There is nothing to resume: "
    "the guest's memory is gone, so even a call the service accepted would hand back a different machine."
)


def image(aws_env):
    return aws_env.model.add_image("web").arn


def launch(aws_env, **kwargs):
    sb = quorvel.Sandbox(REGION)
    sb.run(image_identifier=image(aws_env), **kwargs)
    return sb


ADOPTER = textwrap.dedent(
    """
    import json, sys
    import quorvel
    d = json.loads(sys.argv[1])
    sb = quorvel.Sandbox.adopt(quorvel.Region.parse(d["region"]), d["zarizov_id"], d["endpoint"], d["agent_token"],
                               port=d["port"])
    seen = [sb.lifecycle, sb.adopted, sb.bootstrap_count]
    session = sb.wait_until_running(timeout=30) if sb.lifecycle == "PENDING" else sb.session
    seen += [sb.lifecycle, session.health().bootstrapped, session.endpoint]
    report = sb.terminate()
    seen += [report.terminate_accepted, report.lifecycle]
    print(json.dumps(seen))
    """
)


def test_detach_here_and_adopt_in_another_process(aws_env, control_plane, guests):
    aws_env.model.launch_states = ("PENDING", "PENDING", "RUNNING")
    sb = launch(aws_env, wait=False)
    vm = sb.zarizov_id
    token = sb.session.agent_token
    control_plane.clear_requests()
    record = sb.detach()
    assert control_plane.requests == []
    assert (record.zarizov_id, record.endpoint, record.region, record.port, record.agent_token) == (
        vm, sb.endpoint, REGION, 9000, token)
    assert repr(record) == (
        f'Detached(zarizov_id="{vm}", endpoint="{sb.endpoint}", region="us-east-1", port=9000, agent_token=<redacted>)'
    )
    assert token not in repr(record)
    assert list(record.to_dict().items()) == [
        ("zarizov_id", vm), ("endpoint", sb.endpoint), ("region", "us-east-1"), ("port", 9000), ("agent_token", token)]
    assert sb.is_detached and sb.session is None and sb.zarizov_id == vm and sb.lifecycle == "PENDING"

    env = dict(os.environ, PYTHONPATH=os.path.dirname(quorvel.__file__))
    done = subprocess.run([sys.executable, "-c", ADOPTER, json.dumps(record.to_dict())], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [
        "PENDING", True, 0, "RUNNING", True, guests.for_vm(vm).endpoint, True, "TERMINATING"]
    assert done.stderr == ""  # an adopted sandbox is never warned about
    assert aws_env.model.vm(vm).state in ("TERMINATING", "TERMINATED")
    assert control_plane.operations_seen()[0] == "GetZarizov"
    assert "TerminateZarizov" in control_plane.operations_seen()


def test_a_detached_sandbox_is_inert(aws_env, control_plane, guests, capfd):
    sb = launch(aws_env)
    vm = sb.zarizov_id
    sb.detach()
    control_plane.clear_requests()
    for method, word in [
        (lambda: sb.run(image_identifier="arn:x"), "run"),
        (sb.wait_until_running, "wait until running"),
        (sb.suspend, "suspend"),
        (sb.resume, "resume"),
        (sb.detach, "detach"),
    ]:
        with pytest.raises(quorvel.PreconditionError) as e:
            method()
        assert str(e.value) == DETACHED.format(word, vm)
    report = sb.terminate()
    assert report.failures == [DETACHED.format("terminate", vm)]
    assert (report.terminate_accepted, report.lifecycle, report.undeleted) == (False, "RUNNING", [])
    assert control_plane.requests == []
    del sb
    gc.collect()
    assert capfd.readouterr().err == ""
    # The adopter's to terminate; here it still runs.
    assert aws_env.model.vm(vm).state == "RUNNING"


def test_detach_refusals(aws_env, control_plane, guests):
    sb = launch(aws_env)
    sb.terminate()
    with pytest.raises(quorvel.PreconditionError) as e:
        sb.detach()
    assert str(e.value) == (
        f"zarizov {sb.zarizov_id} is TERMINATING and there is no live VM to hand off; only a PENDING, RUNNING, or "
        "SUSPENDED VM can be adopted."
    )
    suspended = launch(aws_env)
    assert suspended.suspend() == "SUSPENDED"
    assert suspended.detach().zarizov_id == suspended.zarizov_id


def test_adopt_refusals(aws_env, control_plane, guests):
    vm = aws_env.model.add_vm()
    daemon = guests.for_vm(vm)
    with pytest.raises(quorvel.InvalidArgError) as e:
        quorvel.Sandbox.adopt(REGION, vm.zarizov_id, vm.endpoint, "")
    assert str(e.value) == (
        "adopt needs the agent token the VM was launched with: its daemon accepts only that bearer, and adopting "
        "without it would build a handle every exec refuses."
    )
    assert control_plane.requests == []

    with pytest.raises(quorvel.InvalidArgError) as e:
        quorvel.Sandbox.adopt(REGION, vm.zarizov_id, "127.0.0.1:1", daemon.agent_token)
    assert str(e.value) == (
        f"zarizov {vm.zarizov_id} reports endpoint {vm.endpoint}, not 127.0.0.1:1: the id and endpoint came from "
        "different records, and a session built from them would address one VM while its lifecycle calls reached "
        "another."
    )
    assert control_plane.operations_seen() == ["GetZarizov"]

    with pytest.raises(quorvel.InvalidArgError):
        quorvel.Sandbox.adopt(REGION, vm.zarizov_id, vm.endpoint, daemon.agent_token, port=0)

    vm.state = "FROZEN"
    with pytest.raises(quorvel.PlatformError) as e:
        quorvel.Sandbox.adopt(REGION, vm.zarizov_id, vm.endpoint, daemon.agent_token)
    assert str(e.value) == (
        f"zarizov {vm.zarizov_id} reports state FROZEN, which this client does not know; refusing to guess which "
        "lifecycle guards apply."
    )


def test_adopt_takes_the_reported_endpoint_and_state(aws_env, control_plane, guests):
    vm = aws_env.model.add_vm(state="SUSPENDED")
    daemon = guests.for_vm(vm)
    sb = quorvel.Sandbox.adopt(REGION, vm.zarizov_id, "", daemon.agent_token)
    assert (sb.lifecycle, sb.endpoint, sb.adopted, sb.bootstrap_count, sb.token_installed) == (
        "SUSPENDED", vm.endpoint, True, 1, True)
    assert sb.launch_image_arn is None and sb.suspended_window_seconds is None
    assert repr(sb) == f'Sandbox(lifecycle="SUSPENDED", zarizov_id=Some("{vm.zarizov_id}"), bootstrap_count=1)'
    with pytest.raises(quorvel.InvalidArgError) as e:
        sb.run(image_identifier="arn:x")
    assert "(STATE-3)" in str(e.value)
    session = sb.resume()
    assert session.health().bootstrapped and sb.lifecycle == "RUNNING"
    sb.terminate()


def test_adopt_of_a_terminated_vm(aws_env, control_plane, guests):
    vm = aws_env.model.add_vm(state="TERMINATED")
    sb = quorvel.Sandbox.adopt(REGION, vm.zarizov_id, vm.endpoint, "tok")
    assert sb.session is None and sb.was_terminated and sb.lifecycle == "TERMINATED"
    with pytest.raises(quorvel.InvalidArgError) as e:
        sb.resume()
    assert str(e.value) == STATE_11.format(vm.zarizov_id)
    control_plane.clear_requests()
    assert sb.terminate().terminate_accepted
    assert control_plane.operations_seen() == ["TerminateZarizov"]


def test_adopt_async(aws_env, control_plane, guests):
    vm = aws_env.model.add_vm()
    daemon = guests.for_vm(vm)
    sb = asyncio.run(quorvel.Sandbox.adopt_async(REGION, vm.zarizov_id, vm.endpoint, daemon.agent_token))
    assert sb.lifecycle == "RUNNING" and sb.session.health().bootstrapped


# ---- The drop warning ---------------------------------------------------------------------


def test_dropping_a_live_sandbox_warns_once(aws_env, control_plane, guests, capfd):
    sb = launch(aws_env, wait=False)
    vm = sb.zarizov_id
    capfd.readouterr()
    del sb
    gc.collect()
    err = capfd.readouterr().err
    assert err.count("\n") == 1 and err.endswith("\n")
    line = err[:-1]
    assert line.startswith(WARNING_HEAD.format(vm, "PENDING")), line
    assert line.endswith(WARNING_TAIL.format(vm, "PENDING")), line
    # Nothing was torn down.
    assert "TerminateZarizov" not in control_plane.operations_seen()


def test_a_session_keeps_the_sandbox_alive(aws_env, control_plane, guests, capfd):
    sb = launch(aws_env)
    vm = sb.zarizov_id
    session = sb.session
    capfd.readouterr()
    del sb
    gc.collect()
    assert capfd.readouterr().err == ""
    assert session.health().bootstrapped
    del session
    gc.collect()
    err = capfd.readouterr().err
    assert err.startswith(WARNING_HEAD.format(vm, "RUNNING"))


@pytest.mark.parametrize("ending", ["terminate", "detach", "suspend"])
def test_no_warning_once_the_vm_is_handled(aws_env, control_plane, guests, capfd, ending):
    sb = launch(aws_env)
    if ending == "suspend":
        # The platform ended it while suspending.
        aws_env.model.suspend_states = ("SUSPENDING", "TERMINATED")
    getattr(sb, ending)()
    capfd.readouterr()
    del sb
    gc.collect()
    assert capfd.readouterr().err == ""
