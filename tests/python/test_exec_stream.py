"""Output streams against the fake guest daemon: ExecHandle.stream() with cuts,
gaps and refusals, the iterator protocols (blocking and asyncio), spawned
processes with their two byte streams, and the process listing."""

from __future__ import annotations

import asyncio
import os
import random
import signal
import threading
import time

import pytest

import quorvel

SEQ = "seq 1 10000"
SEQ_BYTES = "".join(f"{i}\n" for i in range(1, 10001)).encode()  # 48894 bytes


@pytest.fixture
def session(daemon):
    return quorvel.Session.direct(daemon.endpoint, daemon.agent_token)


def outputs(items):
    return [i for i in items if isinstance(i, quorvel.OutputChunk)]


def contiguous(chunks, start=0):
    at = start
    for c in chunks:
        assert c.offset == at, f"{c!r} does not follow offset {at}"
        at = c.end
    return b"".join(c.data for c in chunks)


@pytest.mark.parametrize("cut", [0, 1, 100, 16383, 16384, 16385, 30000, 48893])
def test_a_cut_stream_resumes_at_the_last_good_offset(session, daemon, cut):
    handle = session.run(SEQ, shell=True)
    daemon.cut_stream_after(cut, count="output")
    items = list(handle.stream())
    assert isinstance(items[-1], quorvel.Exit) and items[-1].exit_code == 0 and items[-1].offset == len(SEQ_BYTES)
    assert contiguous(outputs(items)) == SEQ_BYTES
    assert [r.query_params["offset"] for r in daemon.requests_for("ExecStream")] == ["0", str(cut)]


def test_random_cuts_across_several_connections(session, daemon):
    rng = random.Random(20240611)
    for _ in range(3):
        handle = session.run(SEQ, shell=True)
        for _ in range(3):
            daemon.cut_stream_after(rng.randrange(0, 20000), count="output")
        daemon.cut_stream_after(rng.randrange(1, 500), count="body", mode="reset")
        assert contiguous(outputs(handle.stream())) == SEQ_BYTES


def test_a_finished_exec_streams_its_events_then_stops_for_good(session):
    handle = session.run(["sh", "-c", "echo a; echo b >&2; exit 7"])
    handle.wait()
    stream = handle.stream()
    assert iter(stream) is stream
    items = list(stream)
    assert [i.kind for i in items] == ["output", "output", "exit"]
    assert repr(items[-1]) == "Exit(exit_code=Some(7), signal=None, offset=4)"
    assert (items[-1].signal, items[-1].timed_out, items[-1].truncated, items[-1].writers_may_be_alive) == (
        None, False, False, False)
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(stream)
    # Streaming acknowledged nothing.
    assert handle.poll().phase == "exited"


def test_an_evicted_range_is_a_gap_or_an_error(session, daemon):
    daemon.output_buffer_bytes = 1000
    handle = session.run(SEQ, shell=True)
    handle.wait()
    total = len(SEQ_BYTES)
    items = list(handle.stream())
    gap = items[0]
    assert isinstance(gap, quorvel.Gap)
    assert (gap.kind, gap.start, gap.end, gap.size) == ("gap", 0, total - 1000, total - 1000)
    assert repr(gap) == f"Gap(start=0, end={total - 1000})"
    assert contiguous(outputs(items), start=total - 1000) == SEQ_BYTES[-1000:]

    stream = handle.stream(error_on_gap=True)
    with pytest.raises(quorvel.PlatformError) as raised:
        next(stream)
    assert raised.value.wire_kind == "OutputGap"
    assert str(raised.value) == f"output bytes [0, {total - 1000}) are unrecoverable"
    with pytest.raises(StopIteration):
        next(stream)


def test_without_reconnect_a_cut_ends_quietly(session, daemon):
    handle = session.run(SEQ, shell=True)
    handle.wait()
    daemon.cut_stream_after(100, count="output")
    items = list(handle.stream(reconnect=False))
    assert not any(isinstance(i, quorvel.Exit) for i in items)
    assert contiguous(outputs(items)) == SEQ_BYTES[:100]


def test_the_reconnect_limit(session, daemon):
    handle = session.run(SEQ, shell=True)
    handle.wait()
    daemon.cut_stream_after(100, count="output")
    stream = handle.stream(max_reconnects=0)
    with pytest.raises(quorvel.RetryableError) as raised:
        list(stream)
    assert str(raised.value) == (
        f"the stream of {handle.exec_id} dropped 1 times without an exit event; last good offset 100"
    )


def test_undecodable_and_unknown_frames(session, daemon):
    handle = session.run(SEQ, shell=True)
    handle.wait()
    daemon.garbage_frames("junk")
    assert contiguous(outputs(handle.stream())) == SEQ_BYTES
    daemon.garbage_frames("bad-base64")
    with pytest.raises(quorvel.ProtocolError) as raised:
        list(handle.stream())
    assert str(raised.value).startswith("an output event at offset 0 carried undecodable base64")
    daemon.garbage_frames("undelimited")
    with pytest.raises(quorvel.ProtocolError, match="4194305 bytes with no frame terminator"):
        list(handle.stream())


@pytest.mark.parametrize(
    "kind, delivered, offset",
    [("bad-base64", b"", 0), ("late-bad-base64", SEQ_BYTES, len(SEQ_BYTES))],
)
def test_an_undecodable_output_event_ends_the_stream_after_the_bytes_before_it(session, daemon, kind, delivered, offset):
    handle = session.run(SEQ, shell=True)
    handle.wait()
    daemon.garbage_frames(kind)
    stream = handle.stream()
    got = []
    with pytest.raises(quorvel.ProtocolError) as raised:
        for item in stream:
            got.append(item)
    assert str(raised.value).startswith(f"an output event at offset {offset} carried undecodable base64")
    assert contiguous(outputs(got)) == delivered
    assert list(stream) == []


def test_a_chunk_gives_the_same_bytes_object_on_every_read(session):
    handle = session.run(["sh", "-c", "printf abc"])
    chunk = outputs(handle.stream())[0]
    assert chunk.data is chunk.data
    assert (chunk.data, chunk.offset, chunk.end, chunk.text()) == (b"abc", 0, 3, "abc")
    assert repr(chunk) == 'OutputChunk(stream="stdout", offset=0, len=3)'


def test_a_silent_stream_is_cut_at_its_idle_timeout(session, daemon):
    handle = session.run(SEQ, shell=True)
    handle.wait()
    daemon.silent_stream(after_output=1000)
    started = time.monotonic()
    assert contiguous(outputs(handle.stream(idle_timeout=0.5))) == SEQ_BYTES
    assert time.monotonic() - started < 10
    assert [r.query_params["offset"] for r in daemon.requests_for("ExecStream")] == ["0", "1000"]


def test_an_acknowledged_exec_cannot_be_streamed(session):
    handle = session.run(["true"])
    handle.wait_and_ack()
    stream = handle.stream()
    with pytest.raises(quorvel.ProtocolError) as raised:
        next(stream)
    assert raised.value.wire_kind == "NotFound"


@pytest.mark.parametrize(
    "kwargs",
    [{"idle_timeout": -1.0}, {"idle_timeout": float("nan")}],
)
def test_stream_settings_are_checked(session, kwargs):
    handle = session.exec("never-started")
    with pytest.raises(quorvel.InvalidArgError):
        handle.stream(**kwargs)


def test_async_iteration_and_its_end(session):
    async def main():
        handle = await session.run_async(["sh", "-c", "echo one; sleep 0.1; echo two"])
        stream = handle.stream()
        assert stream.__aiter__() is stream
        items = [item async for item in stream]
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        return items

    items = asyncio.run(main())
    assert contiguous(outputs(items)) == b"one\ntwo\n"
    assert isinstance(items[-1], quorvel.Exit)


def test_anext_does_not_block_the_event_loop(session):
    async def main():
        handle = await session.run_async(["sh", "-c", "sleep 1; echo late"])
        ticks = 0
        stop = asyncio.Event()

        async def ticker():
            nonlocal ticks
            while not stop.is_set():
                ticks += 1
                await asyncio.sleep(0.01)

        ticking = asyncio.create_task(ticker())
        first = await handle.stream().__anext__()
        stop.set()
        await ticking
        return first, ticks

    first, ticks = asyncio.run(main())
    assert first.data == b"late\n"
    assert ticks > 20  # the loop kept running while the receive waited


def test_cancelling_a_pending_receive_keeps_the_item_for_the_next(session):
    async def main():
        handle = await session.run_async(["sh", "-c", "sleep 0.5; echo kept"])
        stream = handle.stream()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stream.__anext__(), 0.1)
        return await stream.__anext__()

    assert asyncio.run(main()).data == b"kept\n"


class Interrupted(Exception):
    pass


def test_a_signal_that_ends_a_blocking_wait_leaves_the_stream_whole(session, daemon):
    # The handler's exception ends the wait for the next item; the item that
    # comes afterwards is not lost, and the stream reads on to its end. The
    # command writes nothing until the wait has been ended (the guest is a
    # local process here, so a file of the test's opens its gate).
    gate = daemon.tmp / "stream-gate"
    handle = session.run(["sh", "-c", "while [ ! -e /tmp/stream-gate ]; do sleep 0.01; done; "
                          "echo late; sleep 0.2; echo later"])
    stream = handle.stream()

    def interrupt(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGUSR1, interrupt)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1))
    try:
        timer.start()
        with pytest.raises(Interrupted):
            next(stream)
    finally:
        timer.cancel()
        signal.signal(signal.SIGUSR1, previous)
        gate.touch()
    items = list(stream)
    assert contiguous(outputs(items)) == b"late\nlater\n"
    assert isinstance(items[-1], quorvel.Exit)


@pytest.mark.parametrize("readers", ["two tasks", "a task and a thread", "two threads"])
def test_readers_sharing_a_stream_take_each_item_once(session, readers):
    # Items are taken one at a time by whichever reader holds the stream:
    # together the readers see every item once, and each its own in order.
    handle = session.run(["sh", "-c", "for i in $(seq 1 400); do echo line$i; sleep 0.001; done"])
    stream = handle.stream()
    seen = {"a": [], "b": []}

    def blocking(name):
        for item in stream:
            seen[name].append(item)

    async def awaiting(name):
        while True:
            try:
                item = await stream.__anext__()
            except StopAsyncIteration:
                return
            seen[name].append(item)

    async def main():
        if readers == "two tasks":
            await asyncio.gather(awaiting("a"), awaiting("b"))
        elif readers == "a task and a thread":
            await asyncio.gather(awaiting("a"), asyncio.to_thread(blocking, "b"))
        else:
            await asyncio.gather(asyncio.to_thread(blocking, "a"), asyncio.to_thread(blocking, "b"))

    asyncio.run(main())
    for name in ("a", "b"):
        offsets = [c.offset for c in outputs(seen[name])]
        assert offsets == sorted(offsets)
    chunks = sorted(outputs(seen["a"] + seen["b"]), key=lambda c: c.offset)
    assert contiguous(chunks) == "".join(f"line{i}\n" for i in range(1, 401)).encode()
    assert sum(isinstance(i, quorvel.Exit) for i in seen["a"] + seen["b"]) == 1


# ---------------------------------------------------------------------------
# spawn
# ---------------------------------------------------------------------------

BOTH = "for i in $(seq 1 2000); do echo out$i; echo err$i >&2; done"
OUT = "".join(f"out{i}\n" for i in range(1, 2001)).encode()
ERR = "".join(f"err{i}\n" for i in range(1, 2001)).encode()


def read_both(process):
    got = {}

    def read(name):
        got[name] = b"".join(getattr(process, name))

    import threading

    threads = [threading.Thread(target=read, args=(n,)) for n in ("stdout", "stderr")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    return got["stdout"], got["stderr"]


def test_spawn_splits_the_two_sides(session):
    process = session.spawn(BOTH, shell=True)
    assert process.stdout is process.stdout and process.stderr is process.stderr
    assert repr(process) == f'ExecProcess(exec_id="{process.exec_id}")'
    assert read_both(process) == (OUT, ERR)
    result = process.wait()
    assert (result.phase, result.exit_code) == ("exited", 0)
    assert process.gaps == [] and process.gaps is not process.gaps
    assert process.kill() is False


def test_spawn_async_with_async_iteration(session):
    async def main():
        process = await session.spawn_async(["sh", "-c", "echo o; echo e >&2"])
        out = [chunk async for chunk in process.stdout]
        err = [chunk async for chunk in process.stderr]
        result = await process.wait_async()
        return out, err, result

    out, err, result = asyncio.run(main())
    assert (b"".join(out), b"".join(err), result.exit_code) == (b"o\n", b"e\n", 0)


def test_dropping_one_side_leaves_the_other_complete(session):
    process = session.spawn(BOTH, shell=True)
    stdout = process.stdout
    del process  # stderr, never read, goes with it
    assert b"".join(stdout) == OUT


def test_spawn_gap_policies(session, daemon):
    daemon.output_buffer_bytes = 100
    # The daemon reads the two pipes on two threads: the pause keeps a late
    # stdout read from evicting "tail" under load.
    command = ["sh", "-c", "seq 1 1000; sleep 0.3; echo tail >&2"]
    handle = session.run(command, exec_id="gappy")
    handle.wait()
    process = session.spawn(command, exec_id="gappy", gap_policy="event")
    out, err = read_both(process)
    assert err == b"tail\n"
    gaps = process.gaps
    assert len(gaps) == 1 and gaps[0].start == 0
    assert gaps[0].stream in ("stdout", "stderr")
    assert repr(gaps[0]).startswith(f'OutputGap(stream=Some("{gaps[0].stream}"), start=0, end=')
    assert [repr(g) for g in process.gaps] == [repr(g) for g in gaps] and process.gaps[0] is not gaps[0]

    strict = session.spawn(command, exec_id="gappy", gap_policy=None)
    for side in (strict.stdout, strict.stderr):
        with pytest.raises(quorvel.PlatformError) as raised:
            list(side)
        assert raised.value.wire_kind == "OutputGap"
        assert "are unrecoverable: the daemon evicted them before this client read them. Resume from offset" in str(
            raised.value)


def test_spawn_refuses_an_unknown_gap_policy_before_sending(session, daemon):
    with pytest.raises(quorvel.InvalidArgError) as raised:
        session.spawn(["true"], gap_policy="events")
    assert str(raised.value) == 'gap policy "events" is not one of "error" or "event"'
    assert daemon.requests_for("ExecStart") == []


# ---------------------------------------------------------------------------
# procs
# ---------------------------------------------------------------------------


def test_procs_lists_groups_with_live_pids(session):
    session.run_sync(["true"], exec_id="quick")
    lingering = session.run(["sh", "-c", "sleep 30 & echo started"], exec_id="lingering")
    lingering.wait()
    groups = {g.exec_id: g for g in session.procs()}
    quick, left = groups["quick"], groups["lingering"]
    assert quick.child_exited and quick.pids == [] and not quick.reap
    assert isinstance(quick.started_at, int) and quick.started_at > 1_600_000_000
    assert left.child_exited and len(left.pids) == 1 and left.pgid is not None
    assert repr(left) == (f'ProcGroup(exec_id="lingering", pgid=Some({left.pgid}), child_exited=true, reap=false, '
                          f"pids=[{left.pids[0]}])")
    assert session.kill("lingering") is True
    assert asyncio.run(session.procs_async())[0].exec_id == "quick"


def test_procs_without_a_pgid(session, daemon):
    daemon.reply("Procs", json={"procs": [{"exec_id": "r", "pgid": None, "started_at": 5.5, "child_exited": True,
                                           "reap": True, "pids": []}]})
    [group] = session.procs()
    assert (group.pgid, group.started_at, group.reap) == (None, 5, True)
    assert repr(group) == 'ProcGroup(exec_id="r", pgid=None, child_exited=true, reap=true, pids=[])'
    daemon.reply("Procs", json={"groups": []})
    with pytest.raises(quorvel.ProtocolError) as raised:
        session.procs()
    assert str(raised.value).startswith("GET /v1/procs answered a body this client cannot read: missing field `procs`")
