"""The blocking and awaitable bridges, the runtime's threads, panics and
error conversion, exercised through the test-only module over the same
runtime and error layers as quorvel."""
import asyncio
import gc
import threading
import time

import pytest

import quorvel

import _quorvel_testhooks as th

KINDS = [
    "UnexpectedError", "InvalidArgError", "RetryableError", "CredentialsError", "ProtocolError",
    "BuildWedgedError", "LaunchDiedError", "WindowClosedError", "PlatformError", "TimeoutError",
    "InterruptedError", "PreconditionError", "ExecFailedError",
]


@pytest.mark.parametrize("kind", range(len(KINDS)))
def test_each_error_kind_raises_its_class_with_its_attributes(kind):
    before = getattr(quorvel, KINDS[kind])
    with pytest.raises(quorvel.ZarizovError) as caught:
        th.raise_error(kind, "the message", 2 if kind % 2 else None, cause="hidden cause")
    e = caught.value
    assert type(e) is before and type(e) is not quorvel.ZarizovError
    code = "ERR_" + "_".join(part.upper() for part in __import__("re").findall("[A-Z][a-z]+", KINDS[kind][:-5]))
    assert e.code == e.kind == code
    assert e.wire_kind == ("NotFound" if kind % 2 else None)
    assert e.retryable is (KINDS[kind] == "RetryableError")
    assert str(e) == "the message" and e.args == ("the message",)
    assert e.__cause__ is None
    assert getattr(quorvel, KINDS[kind]) is before


def test_module_timeout_error_is_not_caught_as_the_builtin():
    with pytest.raises(quorvel.TimeoutError):
        try:
            th.raise_error(9, "deadline")
        except TimeoutError:  # the built-in
            pytest.fail("caught by the built-in TimeoutError handler")


def test_a_panic_is_not_caught_by_except_exception():
    for call in (th.panic, th.panic_now):
        with pytest.raises(BaseException) as caught:
            try:
                call()
            except Exception:
                pytest.fail("a panic was caught by `except Exception`")
        assert type(caught.value).__name__ == "PanicException"
        assert type(caught.value).__bases__ == (BaseException,)
        assert "deliberate panic" in str(caught.value)


def test_workers_are_named_quorvel_py():
    assert th.worker_thread_name() == "quorvel-py"
    assert asyncio.run(th.worker_thread_name_async()) == "quorvel-py"


def test_two_threads_in_blocking_calls_both_progress():
    results = []
    before = counts()

    def worker():
        results.append(th.sleep(0.5))

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for t in threads:
        t.start()
    # Both sleeps are under way at once, and the interpreter lock is free
    # while they wait: this thread runs meanwhile.
    ticks = 0
    most = 0
    while any(t.is_alive() for t in threads):
        ticks += 1
        most = max(most, in_flight_since(before))
        time.sleep(0.01)
    for t in threads:
        t.join()
    assert results == [0.5, 0.5]
    assert most == 2
    assert ticks > 5


def test_a_blocking_call_from_a_callback_on_a_worker_completes():
    assert th.call_on_worker(lambda: (th.sleep(0.05), th.worker_thread_name())[1]) == "quorvel-py"


def test_python_called_on_workers_sees_its_own_thread_each_time():
    # A worker keeps the thread state Python gives it; what Python keeps per
    # thread stays with that thread, for blocking and awaited calls alike.
    import threading

    def probe():
        local.hits = getattr(local, "hits", 0) + 1
        return threading.get_ident(), local.hits

    local = threading.local()
    seen = [th.call_on_worker(probe) for _ in range(200)]

    async def awaited():
        return await asyncio.gather(*(th.call_on_worker_async(probe) for _ in range(200)))

    seen += asyncio.run(awaited())
    per_thread = {}
    for ident, hits in seen:
        per_thread.setdefault(ident, []).append(hits)
    assert threading.get_ident() not in per_thread
    for hits in per_thread.values():
        assert sorted(hits) == list(range(1, len(hits) + 1))


def test_awaitables_under_run_and_gather():
    before = counts()

    async def main():
        one = await th.sleep_async(0.05)
        gathered = asyncio.gather(*(th.sleep_async(0.5) for _ in range(20)))
        most = 0
        while not gathered.done():  # all twenty wait at once
            most = max(most, in_flight_since(before))
            await asyncio.sleep(0.01)
        return one, await gathered, most

    one, many, most = asyncio.run(main())
    assert one == 0.05 and many == [0.5] * 20
    assert most == 20


def test_a_coroutine_has_a_name_and_converts_its_arguments_when_awaited():
    coro = th.sleep_async("not a number")
    assert coro.__name__ == "sleep_async" and coro.__qualname__ == "sleep_async"
    with pytest.raises(TypeError) as caught:
        asyncio.run(coro)
    assert caught.value.__notes__ == ["while processing 'seconds'"]
    with pytest.raises(TypeError):
        th.sleep_async()  # a missing argument is refused at the call


def test_a_local_refusal_is_raised_from_the_await():
    coro = th.sleep_async(-1.0)
    with pytest.raises(quorvel.InvalidArgError) as caught:
        asyncio.run(coro)
    assert str(caught.value) == "-1 seconds is not a duration: it must be finite, non-negative and below 2^64"


def counts():
    started, finished, dropped = th.sleep_counts()
    return started, finished, dropped


def in_flight_since(before):
    """Sleeps started and not yet ended since `before` (a counts() reading)."""
    started, finished, dropped = counts()
    return (started - before[0]) - (finished - before[1]) - (dropped - before[2])


# How long an event may take to happen on a loaded machine before a test
# calls it missing; also the limit of an operation that waits for a test's
# go-ahead, so that a test whose go-ahead never comes still ends.
EVENT_TIMEOUT = 60.0


def wait_for(predicate, timeout=EVENT_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


async def eventually(predicate, what):
    """Returns once `predicate()` holds, letting the loop run meanwhile."""
    deadline = time.monotonic() + EVENT_TIMEOUT
    while not predicate():
        assert time.monotonic() < deadline, f"{what} did not happen within {EVENT_TIMEOUT}s"
        await asyncio.sleep(0.005)


def test_cancelling_an_aborting_awaitable_stops_the_operation():
    started, finished, dropped = counts()

    async def main():
        task = asyncio.ensure_future(th.sleep_async(3600))
        await eventually(lambda: counts()[0] > started, "the start of the sleep")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert wait_for(lambda: counts()[2] == dropped + 1)
    assert counts()[1] == finished


def test_cancelling_a_run_to_end_awaitable_lets_the_operation_finish():
    th.gate_close()
    started, finished, dropped = th.gate_counts()

    async def main():
        task = asyncio.ensure_future(th.gate_to_end_async(EVENT_TIMEOUT))
        await eventually(lambda: th.gate_counts()[0] == started + 1, "the wait at the gate")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    # Cancelled, and still waiting at the closed gate: not dropped.
    assert th.gate_counts() == [started + 1, finished, dropped]
    assert th.gate_open()
    assert wait_for(lambda: th.gate_counts()[1] == finished + 1)
    assert th.gate_counts()[2] == dropped


def test_a_coroutine_dropped_before_its_first_step_starts_nothing():
    started = counts()[0]
    coro = th.sleep_async(0.01)
    del coro
    gc.collect()
    time.sleep(0.05)
    assert counts()[0] == started


def test_closing_a_started_coroutine_aborts_it():
    started, finished, dropped = counts()

    async def main():
        coro = th.sleep_async(30)
        fut = coro.send(None)  # the first step spawns the operation
        assert isinstance(fut, asyncio.Future)
        coro.close()

    asyncio.run(main())
    # Aborted before or after its first step: either way nothing is left running.
    assert wait_for(lambda: counts()[0] == counts()[1] + counts()[2])
    assert counts()[1] == finished


def test_awaiting_twice_is_a_runtime_error():
    async def main():
        coro = th.sleep_async(0.01)
        await coro
        with pytest.raises(RuntimeError):
            await coro

    asyncio.run(main())


def test_awaiting_without_a_running_loop_fails_from_the_await():
    coro = th.sleep_async(0.01)
    with pytest.raises(RuntimeError):
        coro.send(None)
    coro.close()


def test_a_panic_in_a_task_reaches_the_awaiter_as_the_panic_exception():
    with pytest.raises(BaseException) as caught:
        asyncio.run(th.panic_async())
    assert type(caught.value).__name__ == "PanicException"


def test_an_async_mutex_taken_from_blocking_code_waits_without_the_interpreter_lock():
    # A runtime task holds the lock until this thread lets it go. The blocking
    # taker logs "entered" while it holds the interpreter lock, which it keeps
    # until its wait for the lock gives it up: this thread, which reads the
    # log with the interpreter lock, sees "entered" only once the taker waits
    # without it, and only then releases. A taker that kept the interpreter
    # lock would leave the release to the holder's limit; one that did not
    # wait would acquire before the release.
    assert th.hold_lock(EVENT_TIMEOUT)
    assert wait_for(lambda: th.lock_log() == ["held"])
    taken = []
    taker = threading.Thread(target=lambda: taken.append(th.lock_blocking()))
    taker.start()
    assert wait_for(lambda: "entered" in th.lock_log())
    assert th.lock_release()
    taker.join(EVENT_TIMEOUT)
    assert taken == [True]
    assert th.lock_log() == ["held", "entered", "released", "acquired"]
    assert th.lock_blocking() is True  # uncontended: taken at once
