"""Ctrl-C during a blocking call: SIGINT reaches the waiting main thread,
which raises KeyboardInterrupt and stops the operation as dropping its
awaitable twin would; a `with Sandbox(...)` block then tears its VM down.

Each case runs in a child process (signals go to the whole process); the
child reports how long after the signal its KeyboardInterrupt arrived.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

import quorvel

import interrupt_forms

CHILD = textwrap.dedent(
    """
    import json, signal, sys, time

    # The handler is set here rather than taken from the parent: a parent that
    # ignores SIGINT (a background job) hands that on, and Python then keeps it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print("ready", flush=True)
    import quorvel

    case, endpoint, token, arn = sys.argv[1:5]
    # Waits up to 20 s for a file: the one the SIGINT handler creates, or the test.
    WAIT_FOR_GO = ("for i in $(seq 400); do [ -e /workspace/go ] && break; sleep 0.05; done; "
                   "[ -e /workspace/go ] && echo seen || echo missed")

    def block(session):
        if case == "run_to_completion":
            session.run_to_completion("sleep 30", shell=True)
        elif case == "on_output":  # endless, and on_output runs while the call waits
            session.run_to_completion("while :; do echo tick; sleep 0.02; done", shell=True, on_output=seen.append)
        elif case == "wait":
            session.run(["sleep", "30"]).wait(timeout=60)
        elif case == "stream":
            for _ in session.run(["sleep", "30"]).stream():
                pass

    report = {"interrupted_at": None}
    seen = []
    if case == "handled":
        signal.signal(signal.SIGINT, lambda *_: open(sys.argv[5], "w").close())
    if case == "terminate":
        sb = quorvel.Sandbox(quorvel.Region.us_east_1())
        sb.run(image_identifier=arn)
    if case == "thread":
        import threading
        session = quorvel.Session.direct(endpoint, token)
        finished = threading.Event()

        def work():
            seen.append(session.run_to_completion(WAIT_FOR_GO, shell=True))
            finished.set()

        threading.Thread(target=work).start()
    print("calling", flush=True)
    try:
        if case == "sandbox":
            with quorvel.Sandbox(quorvel.Region.us_east_1()) as sb:
                sb.run(image_identifier=arn).run_to_completion("sleep 30", shell=True)
        elif case == "terminate":
            sb.terminate(wait_for_terminated=True)
        elif case == "thread":
            finished.wait()
        elif case == "handled":
            result = quorvel.Session.direct(endpoint, token).run_to_completion(WAIT_FOR_GO, shell=True)
            report["returned"] = [result.exit_code, result.stdout]
        else:
            block(quorvel.Session.direct(endpoint, token))
    except KeyboardInterrupt:
        report["interrupted_at"] = time.monotonic()
        print("interrupted", flush=True)
    if case == "thread":
        finished.wait(30)
        report["returned"] = [seen[0].exit_code, seen[0].stdout]
    if case == "terminate":
        # Read under the sandbox lock, so after the teardown has ended.
        report["after"] = [sb.lifecycle, sb.was_terminated]
    report["chunks"] = len(seen) if case == "on_output" else 0
    print(json.dumps(report), flush=True)
    """
)

# Generous: the wait looks at signals every 50 ms; a loaded machine is slow.
LATENCY_LIMIT = 5.0


def interrupt_child(case, in_call, endpoint="", token="", arn="", *extra, expect_interrupt=True,
                    interrupted=None):
    """Starts the child, sends SIGINT once ``in_call()`` has returned (a peer
    saw the call's request) and a second has passed since the call, and
    calls ``interrupted()`` once the child has its KeyboardInterrupt; returns
    (the child's report, seconds from the signal to its KeyboardInterrupt)."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(quorvel.__file__))
    with tempfile.TemporaryFile("w+") as err:
        child = subprocess.Popen([sys.executable, "-c", CHILD, case, endpoint, token, arn, *extra], env=env,
                                 stdout=subprocess.PIPE, stderr=err, text=True)
        watchdog = threading.Timer(60, child.kill)  # a hung child fails the test instead of hanging it
        watchdog.start()
        try:
            # No signal is sent before the child has its handler.
            assert child.stdout.readline().strip() == "ready"
            assert child.stdout.readline().strip() == "calling"
            called = time.monotonic()
            in_call()
            time.sleep(max(0.0, called + 1.0 - time.monotonic()))
            signalled = time.monotonic()
            child.send_signal(signal.SIGINT)
            if interrupted is not None:
                assert child.stdout.readline().strip() == "interrupted"
                interrupted()
            out = child.stdout.read()
            child.wait()
        finally:
            watchdog.cancel()
            if child.poll() is None:
                child.kill()
                child.wait()
            err.seek(0)
            assert child.returncode == 0, err.read()
    report = json.loads(out.strip().splitlines()[-1])
    if not expect_interrupt:
        assert report["interrupted_at"] is None
        return report, None
    assert report["interrupted_at"] is not None, "the call returned instead of raising KeyboardInterrupt"
    return report, report["interrupted_at"] - signalled


def first_daemon(guests):
    """The daemon of the first VM, once the control plane has launched one."""
    deadline = time.monotonic() + 30
    while not guests.daemons:
        assert time.monotonic() < deadline, "no VM was launched"
        time.sleep(0.02)
    return guests.daemons[0]


@pytest.mark.parametrize("case, request_seen", [
    ("run_to_completion", "ExecStream"),
    ("on_output", "ExecStream"),
    ("wait", "ExecGet"),
    ("stream", "ExecStream"),
])
def test_ctrl_c_interrupts_a_blocking_wait(daemon, case, request_seen):
    in_call = lambda: daemon.wait_for(request_seen, timeout=30)  # noqa: E731
    report, latency = interrupt_child(case, in_call, daemon.endpoint, daemon.agent_token)
    print(f"{case}: KeyboardInterrupt {latency * 1000:.0f} ms after SIGINT")
    assert 0 <= latency < LATENCY_LIMIT
    assert (report["chunks"] > 0) == (case == "on_output")
    # The exec itself is left alone, as a dropped awaitable leaves it.
    (ex,) = daemon.execs.values()
    assert ex.phase == "running"


def test_ctrl_c_in_a_with_block_terminates_the_vm(aws_env, control_plane, guests):
    arn = aws_env.model.add_image("web").arn
    _, latency = interrupt_child("sandbox", lambda: first_daemon(guests).wait_for("ExecStream", timeout=30), arn=arn)
    print(f"with Sandbox: KeyboardInterrupt {latency * 1000:.0f} ms after SIGINT")
    assert 0 <= latency < LATENCY_LIMIT
    (vm,) = aws_env.model.vms.values()
    assert control_plane.last("TerminateZarizov").path.endswith("/" + vm.zarizov_id)
    assert vm.state in ("TERMINATING", "TERMINATED")


def test_ctrl_c_leaves_a_teardown_running_to_its_end(aws_env, control_plane, guests):
    # As a dropped terminate_async does: the teardown goes on in the background.
    arn = aws_env.model.add_image("web").arn
    released = threading.Event()  # the request is answered only after the KeyboardInterrupt
    control_plane.reply_with("TerminateZarizov", lambda _: released.wait(30) and None, times=1)
    report, latency = interrupt_child("terminate", lambda: control_plane.wait_for("TerminateZarizov", timeout=30),
                                      arn=arn, interrupted=released.set)
    assert 0 <= latency < LATENCY_LIMIT
    # It went on to wait for TERMINATED, which only the background can have seen.
    assert report["after"] == ["TERMINATED", True]
    assert control_plane.operations_seen()[-2:] == ["TerminateZarizov", "GetZarizov"]


def test_a_handler_that_does_not_raise_lets_the_call_go_on(daemon):
    # The handler runs while the call waits (the command ends only once it
    # has run), and the call then ends as it would have.
    in_call = lambda: daemon.wait_for("ExecStream", timeout=30)  # noqa: E731
    go = str(daemon.workspace / "go")
    report, _ = interrupt_child("handled", in_call, daemon.endpoint, daemon.agent_token, "", go,
                                expect_interrupt=False)
    assert report["returned"] == [0, "seen\n"]


def test_ctrl_c_leaves_a_call_waiting_on_another_thread_alone(daemon):
    # The main thread gets the KeyboardInterrupt; the other call goes on to its end.
    in_call = lambda: daemon.wait_for("ExecStream", timeout=30)  # noqa: E731
    go = daemon.workspace / "go"
    report, latency = interrupt_child("thread", in_call, daemon.endpoint, daemon.agent_token,
                                      interrupted=go.touch)
    assert 0 <= latency < LATENCY_LIMIT
    assert report["returned"] == [0, "seen\n"]


@pytest.fixture
def echo():
    from tunnel_peers import EchoService

    service = EchoService()
    yield service
    service.close()


@pytest.mark.parametrize("form", interrupt_forms.FORMS)
def test_ctrl_c_at_any_moment_of_a_blocking_call_raises(daemon, app, echo, form):
    # From the call's very start on: a signal that arrives before the wait
    # first looks for one is raised all the same (twice at each moment).
    daemon.expose(8080, echo.port)
    config = {"form": form, "delays_ms": list(interrupt_forms.DELAYS_MS), "repeats": 2,
              "endpoint": daemon.endpoint, "token": daemon.agent_token, "guest_port": 8080, "app_port": app.port}
    runs = interrupt_forms.run_child(config, timeout=120)
    missed = [(run["delay_ms"], run["outcome"]) for run in runs if run["outcome"] != "interrupted"]
    assert missed == []
    assert all(0 <= run["latency"] < LATENCY_LIMIT for run in runs)
