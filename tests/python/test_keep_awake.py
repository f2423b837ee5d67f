"""Session.keep_awake against the fake guest daemon: how the loop ends, its
settings refusals, failures kept for stop and wait, and the loop started
through a sandbox, which ends before a suspend or terminate reaches the
service."""
import asyncio
import time

import pytest

import quorvel
from quorvel import Region, Session

REGION = Region.us_east_1()
UNAVAILABLE = "GET /v1/health -> 503: unavailable"
NO_RUNNING_SESSION = "this sandbox holds no running session to keep awake"


def direct(daemon):
    return Session.direct(daemon.endpoint, daemon.agent_token)


def health_polls(daemon):
    return len(daemon.requests_for("Health"))


def wait_for_polls(daemon, count):
    """Waits until the daemon has answered `count` health polls (a sync point, not a timing check)."""
    deadline = time.monotonic() + 30
    while health_polls(daemon) < count:
        assert time.monotonic() < deadline, "the loop never polled"
        time.sleep(0.01)


def test_while_busy_ends_at_the_first_idle_poll(daemon):
    with direct(daemon).keep_awake(while_busy=True) as ka:
        report = ka.wait()
        assert not ka.running
    assert (report.end, report.polls, report.last_busy) == ("idle", 1, False)
    assert report.elapsed_sec >= 0
    assert repr(report) == f"KeepAwakeReport(end=\"idle\", polls=1, last_busy=Some(false), elapsed_sec={report.elapsed_sec:.1f})"
    assert repr(ka) == "KeepAwake(running=false)"
    assert ka.stop().end == "idle"  # the outcome stays stored
    assert [r.header("Authorization") for r in daemon.requests_for("Health")] == [None]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"interval": 0.5}, "keepalive interval 0.5s is below 1s"),
        ({"idle_window": 30}, "idle window 30s is below the platform minimum of 60s (IdlePolicy.maxIdleDurationSeconds)"),
        # Without a window an attached or direct session assumes 60 s.
        ({"interval": 31},
         "keepalive interval 31s exceeds half the 60s idle window, so one missed poll could let the VM suspend; pass "
         "a shorter interval or the VM's actual window"),
        ({"interval": 100, "idle_window": 150.5},
         "keepalive interval 100s exceeds half the 150.5s idle window, so one missed poll could let the VM suspend; "
         "pass a shorter interval or the VM's actual window"),
        ({"max_duration": 0}, "keepalive max duration must be positive"),
        ({"interval": -1}, "-1 seconds is not a duration: it must be finite, non-negative and below 2^64"),
        ({"max_duration": float("nan")}, "NaN seconds is not a duration: it must be finite, non-negative and below 2^64"),
    ],
)
def test_settings_refusals_send_nothing(daemon, kwargs, message):
    with pytest.raises(quorvel.InvalidArgError) as e:
        direct(daemon).keep_awake(**kwargs)
    assert str(e.value) == message
    assert daemon.requests == []


def test_argument_types(daemon):
    s = direct(daemon)
    for kwargs in ({"interval": "20"}, {"tolerated_errors": -1}, {"while_busy": 1}):
        with pytest.raises((TypeError, OverflowError)):
            s.keep_awake(**kwargs)
    assert not hasattr(s, "keep_awake_async")


@pytest.mark.parametrize("failures", [3, 4])
def test_retryable_failures_in_a_row(daemon, failures):
    daemon.reply("Health", 503, b"unavailable", times=failures)
    ka = direct(daemon).keep_awake(while_busy=True)
    if failures == 3:  # tolerated: the fourth poll answers and finds nothing busy
        report = ka.wait()
        assert (report.end, report.polls, report.last_busy) == ("idle", 1, False)
        return
    for end in (ka.wait, ka.stop, ka.stop):
        with pytest.raises(quorvel.RetryableError) as e:
            end()
        assert str(e.value) == UNAVAILABLE
        assert e.value.wire_kind is None
    assert health_polls(daemon) == 4
    with pytest.raises(quorvel.RetryableError):
        ka.__exit__(None, None, None)
    assert ka.__exit__(ValueError, ValueError("x"), None) is False  # never masks an exception in flight


def test_a_refused_poll_ends_the_loop_at_once(daemon):
    daemon.reply("Health", 401, b"no", times=None)  # before the loop starts: its first poll is refused
    ka = Session.direct(daemon.endpoint, "wrong").keep_awake()
    with pytest.raises(quorvel.CredentialsError) as e:
        ka.wait()
    assert e.value.wire_kind is None
    assert health_polls(daemon) == 1


def test_stop_wait_and_the_context_managers(daemon):
    s = direct(daemon)
    ka = s.keep_awake(interval=20)
    assert ka.running and repr(ka) == "KeepAwake(running=true)"
    assert ka.wait(timeout=0.1) is None and ka.running
    with pytest.raises(quorvel.InvalidArgError):
        ka.wait(timeout=-1)
    wait_for_polls(daemon, 1)
    report = ka.stop()
    assert report.end == "stopped" and report.polls <= 1  # the stop may cut the first reply short
    assert not ka.running
    again = ka.stop()
    assert (again.end, again.polls, again.elapsed_sec) == (report.end, report.polls, report.elapsed_sec)
    assert ka.wait(timeout=0).end == "stopped"

    with s.keep_awake() as inner:
        assert inner.running
    assert not inner.running and inner.stop().end == "stopped"

    async def main():
        async with s.keep_awake() as ka:
            pass
        first = ka.stop_async()  # the stop is asked for at the call, even if never awaited
        other = s.keep_awake()
        other.stop_async().close()
        assert (await ka.wait_async()).end == "stopped"
        waited = await other.wait_async(timeout=30)
        return (await first).end, waited.end

    assert asyncio.run(main()) == ("stopped", "stopped")


# ---- Through a sandbox ---------------------------------------------------------------------------


def launched(aws_env, **run_args):
    sb = quorvel.Sandbox(REGION)
    session = sb.run(image_identifier=aws_env.model.add_image("web").arn, **run_args)
    return sb, session


@pytest.mark.parametrize("ending", ["suspend", "terminate"])
def test_a_suspend_or_terminate_ends_the_loop_before_its_call(aws_env, control_plane, guests, ending):
    sb, session = launched(aws_env)
    daemon = guests.for_vm(sb.zarizov_id)
    polls_at_the_call = []
    operation = "SuspendZarizov" if ending == "suspend" else "TerminateZarizov"
    control_plane.reply_with(operation, lambda request: polls_at_the_call.append(health_polls(daemon)), times=1)

    before = health_polls(daemon)
    ka = session.keep_awake()  # the launch's 600 s window: a poll every 20 s
    wait_for_polls(daemon, before + 1)
    getattr(sb, ending)()
    report = ka.wait()
    assert report.end == "not-running" and report.polls <= 1
    assert polls_at_the_call == [before + 1]
    assert health_polls(daemon) == before + 1
    with pytest.raises(quorvel.PreconditionError) as e:
        session.keep_awake()
    if ending == "suspend":
        assert str(e.value) == NO_RUNNING_SESSION
    sb.terminate()


def test_the_launch_idle_window_and_the_refusals(aws_env, control_plane, guests):
    sb, session = launched(aws_env, max_idle_sec=100)
    with pytest.raises(quorvel.InvalidArgError) as e:
        session.keep_awake(interval=51)
    assert "exceeds half the 100s idle window" in str(e.value)
    with session.keep_awake(interval=50) as ka:
        assert ka.running
    assert ka.stop().end == "stopped"
    # An explicit window wins over the launch's.
    with pytest.raises(quorvel.InvalidArgError) as e:
        session.keep_awake(interval=40, idle_window=60)
    assert "exceeds half the 60s idle window" in str(e.value)

    sb.suspend()
    with pytest.raises(quorvel.PreconditionError) as e:
        sb.session.keep_awake()
    assert str(e.value) == NO_RUNNING_SESSION
    sb.resume()
    with sb.session.keep_awake() as ka:
        assert ka.running  # a resumed VM is kept awake again
    sb.terminate()
    with pytest.raises(quorvel.PreconditionError) as e:
        session.keep_awake()
    assert str(e.value) == NO_RUNNING_SESSION
