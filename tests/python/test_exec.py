"""Running commands through a Session against the fake guest daemon: starting
and addressing execs, waiting and acknowledging, stdin, killing, run_sync and
run_to_completion with its client deadline, and the records they return."""

from __future__ import annotations

import asyncio
import re
import threading
import time

import pytest

import quorvel

SEQ = "seq 1 3000"  # 13893 bytes of output


@pytest.fixture
def session(daemon):
    return quorvel.Session.direct(daemon.endpoint, daemon.agent_token)


def contiguous(chunks, start=0):
    """The chunks' bytes, checking that each begins where the previous ended."""
    at = start
    for c in chunks:
        assert c.offset == at, f"{c!r} does not follow offset {at}"
        assert c.end == c.offset + len(c.data)
        at = c.end
    return b"".join(c.data for c in chunks)


# ---------------------------------------------------------------------------
# run_to_completion
# ---------------------------------------------------------------------------


def test_run_to_completion_delivers_chunks_in_order_and_one_result(session, daemon):
    chunks = []
    result = session.run_to_completion("echo hi; sleep 0.1; echo oops >&2; exit 3", shell=True, on_output=chunks.append)
    assert isinstance(result, quorvel.ExecResult)
    assert (result.exit_code, result.posix_exit_code, result.ok, result.done) == (3, 3, False, True)
    assert result.phase == "acked" and result.notes == [] and not result.synthesized
    assert (result.stdout, result.stderr) == ("hi\n", "oops\n")
    assert contiguous(chunks) == b"hi\noops\n"
    assert [(c.kind, c.stream) for c in chunks] == [("output", "stdout"), ("output", "stderr")]
    assert chunks[0].text() == "hi\n"
    assert repr(chunks[0]) == 'OutputChunk(stream="stdout", offset=0, len=3)'
    assert re.fullmatch(r'ExecResult\(exec_id="x-[0-9a-f]{16}", phase="acked", exit_code=Some\(3\), '
                        r'posix_exit_code=Some\(3\)\)', repr(result))
    assert len(daemon.requests_for("ExecAck")) == 1


def test_run_to_completion_async_calls_on_output_on_the_loop_thread(session):
    calls = []

    async def main():
        loop_thread = threading.get_ident()
        result = await session.run_to_completion_async(
            "echo hi; exit 3", shell=True, on_output=lambda c: calls.append((c, threading.get_ident() == loop_thread))
        )
        return result

    result = asyncio.run(main())
    assert result.posix_exit_code == 3 and result.stdout == "hi\n"
    assert contiguous([c for c, _ in calls]) == b"hi\n"
    assert all(on_loop for _, on_loop in calls)


def test_run_to_completion_follows_the_stream_without_on_output(session, daemon):
    result = session.run_to_completion(["true"])
    assert result.ok and result.posix_exit_code == 0 and result.notes == []
    assert [r.operation for r in daemon.requests] == ["ExecStart", "ExecStream", "ExecAck"]


def test_a_series_of_runs_keeps_one_connection(session, daemon):
    # The stream is read to its end after the exit event, so its connection
    # carries the acknowledgment and the next run.
    for _ in range(3):
        assert session.run_to_completion(["true"]).ok
    assert len(daemon.requests) == 9
    assert len({r.client for r in daemon.requests}) == 1


@pytest.mark.parametrize("cut", [0, 1, 4095, 4096, 9000, 13892])
def test_run_to_completion_survives_a_cut_stream(session, daemon, cut):
    daemon.cut_stream_after(cut, count="output")
    chunks = []
    result = session.run_to_completion(SEQ, shell=True, on_output=chunks.append)
    expected = "".join(f"{i}\n" for i in range(1, 3001))
    assert result.ok and result.stdout == expected
    assert contiguous(chunks).decode() == expected
    offsets = [r.query_params["offset"] for r in daemon.requests_for("ExecStream")]
    assert offsets == ["0", str(cut)]


def test_output_evicted_before_it_was_read_is_named_in_the_notes(session, daemon):
    # The first connection is cut before any output; by the reconnection the
    # daemon keeps only the last 1000 bytes.
    daemon.output_buffer_bytes = 1000
    daemon.cut_stream_after(0, count="output")
    chunks = []
    result = session.run_to_completion(SEQ, shell=True, on_output=chunks.append)
    expected = "".join(f"{i}\n" for i in range(1, 3001))
    hole = len(expected) - 1000
    assert result.ok and result.stdout == expected
    assert all(isinstance(c, quorvel.OutputChunk) for c in chunks)
    assert contiguous(chunks, start=hole).decode() == expected[hole:]
    assert result.notes == [f"output bytes [0, {hole}) never reached on_output: "
                            "the daemon evicted them before this client read them"]

    # Without on_output nothing was missed: the result holds the whole capture.
    daemon.cut_stream_after(0, count="output")
    assert session.run_to_completion(SEQ, shell=True).notes == []


def test_on_output_raising_stops_delivery_and_the_exec_is_still_acknowledged(session, daemon):
    class Boom(Exception):
        pass

    boom = Boom("no thanks")
    calls = []

    def on_output(chunk):
        calls.append(chunk)
        raise boom

    with pytest.raises(Boom) as raised:
        session.run_to_completion(
            "echo 1; sleep 0.2; echo 2; sleep 0.2; echo 3", shell=True, on_output=on_output, exec_id="boom-sync"
        )
    assert raised.value is boom
    assert len(calls) == 1
    assert daemon.exec("boom-sync").phase == "acked"


def test_on_output_raising_in_the_async_form(session, daemon):
    calls = []

    def on_output(chunk):
        calls.append(chunk)
        raise KeyError("async boom")

    async def main():
        await session.run_to_completion_async(
            "echo 1; sleep 0.2; echo 2", shell=True, on_output=on_output, exec_id="boom-async"
        )

    with pytest.raises(KeyError, match="async boom"):
        asyncio.run(main())
    assert len(calls) == 1
    assert daemon.exec("boom-async").phase == "acked"


def test_a_daemon_that_ignores_its_deadline_is_killed_at_the_client_deadline(session, daemon):
    daemon.honour_exec_deadlines = False
    started = time.monotonic()
    result = session.run_to_completion("echo started; sleep 30", shell=True, timeout_sec=1, client_grace_sec=2)
    elapsed = time.monotonic() - started
    assert 2.5 < elapsed < 10
    assert result.posix_exit_code == 124 and not result.synthesized
    assert (result.signal, result.exit_code, result.ok) == (9, None, False)
    assert result.stdout == "started\n"
    assert result.notes == [
        "the client deadline of 3s expired before the exec finished; its process group was killed, "
        "and the result was collected afterwards"
    ]
    assert len(daemon.requests_for("ExecKill")) == 1


def test_a_daemon_that_stops_answering_gives_a_synthesized_result(session, daemon):
    for operation in ("ExecGet", "ExecAck", "ExecKill", "ExecStream"):
        daemon.delay(operation, 60, times=None)
    started = time.monotonic()
    result = session.run_to_completion("sleep 30", shell=True, timeout_sec=1, client_grace_sec=1, exec_id="mute")
    elapsed = time.monotonic() - started
    assert 1.9 < elapsed < 8  # the client deadline and the grace, not the 60 s request timeout
    assert result.synthesized and result.posix_exit_code == 124
    assert (result.phase, result.exit_code, result.stdout, result.stderr) == ("running", None, "", "")
    [note] = result.notes
    # The kill timed out within the grace (the transport words it one of two ways).
    assert note.startswith("the client deadline of 2s expired; the kill failed (POST /v1/exec/mute/kill "), note
    assert "), and the final ack failed (exec mute was " in note
    assert note.endswith("), so this result is synthesized: exit code 124, output unknown")


def test_the_daemon_deadline_ends_the_command_first(session):
    result = session.run_to_completion("sleep 30", shell=True, timeout_sec=0.5, client_grace_sec=30)
    assert result.timed_out and result.posix_exit_code == 124 and not result.synthesized
    assert result.notes == [
        "timed out: the daemon's execution deadline (timeout_sec) expired and the process group was sent SIGTERM, "
        "then SIGKILL"
    ]


def test_run_to_completion_raises_a_start_refusal(session):
    with pytest.raises(quorvel.ProtocolError) as raised:
        session.run_to_completion("true", shell="no-such-shell")
    assert raised.value.wire_kind == "ProtocolError"
    assert "POST /v1/exec/start -> 400" in str(raised.value)


# ---------------------------------------------------------------------------
# run, exec, handles
# ---------------------------------------------------------------------------


def test_run_returns_a_handle_and_the_handle_reads_waits_and_acknowledges(session, daemon):
    handle = session.run(["sh", "-c", "echo out; echo err >&2; exit 4"])
    assert re.fullmatch(r"x-[0-9a-f]{16}", handle.exec_id)
    assert repr(handle) == f'ExecHandle(exec_id="{handle.exec_id}")'
    waited = handle.wait(timeout=10)
    assert (waited.phase, waited.exit_code, waited.stdout) == ("exited", 4, "out\n")
    acked = handle.wait_and_ack()
    assert (acked.phase, acked.stdout, acked.stderr, acked.posix_exit_code) == ("acked", "out\n", "err\n", 4)
    polled = handle.poll()
    assert (polled.phase, polled.stdout, polled.exit_code, polled.posix_exit_code, polled.done, polled.ok) == (
        "acked", "", None, None, True, False)
    # Already acknowledged: no second acknowledgment.
    assert handle.wait_and_ack().phase == "acked"
    assert len(daemon.requests_for("ExecAck")) == 1


def test_a_string_command_is_one_argv_entry(session, daemon):
    assert session.run("printf %s done", shell=True).wait_and_ack().stdout == "done"
    assert daemon.last("ExecStart").json()["command"] == ["printf %s done"]
    with pytest.raises(quorvel.ProtocolError, match="cannot start '/bin/echo two words'"):
        session.run("/bin/echo two words")  # not split on white space: there is no such program


def test_an_exec_id_is_an_idempotency_key(session, daemon):
    first = session.run(["sh", "-c", "echo once"], exec_id="same-id")
    again = session.run(["sh", "-c", "echo once"], exec_id="same-id")
    assert first.exec_id == again.exec_id == "same-id"
    assert list(daemon.execs) == ["same-id"]
    assert session.exec("same-id").wait_and_ack().stdout == "once\n"


def test_exec_ids_go_into_paths_percent_encoded(session, daemon):
    with pytest.raises(quorvel.ProtocolError) as raised:
        session.exec("a b/c").poll()
    assert raised.value.wire_kind == "NotFound"
    assert daemon.last("ExecGet").target == "/v1/exec/a%20b%2Fc"
    assert str(raised.value).startswith("GET /v1/exec/a%20b%2Fc -> 404: ")


def test_exec_handles_of_another_handle_and_session_share_the_exec(session, daemon):
    handle = session.run(["sh", "-c", "echo shared"])
    other = quorvel.Session.direct(daemon.endpoint, daemon.agent_token).exec(handle.exec_id)
    assert other.wait_and_ack().stdout == "shared\n"
    assert handle.poll().phase == "acked"


def test_wait_times_out_without_touching_the_exec(session, daemon):
    handle = session.run(["sleep", "5"])
    with pytest.raises(quorvel.TimeoutError) as raised:
        handle.wait(timeout=1)
    assert raised.value.wire_kind == "ExecTimeout"
    assert str(raised.value) == (
        f"exec {handle.exec_id} was still running after 1s; the record and its output are untouched and can be "
        "re-polled"
    )
    assert daemon.exec(handle.exec_id).phase == "running"
    assert handle.kill() is True


def test_a_client_wait_is_not_stretched_by_a_hung_daemon(session, daemon):
    handle = session.run(["sleep", "5"])
    daemon.delay("ExecGet", 60, times=None)
    started = time.monotonic()
    with pytest.raises(quorvel.TimeoutError, match="was still unknown after 2s"):
        handle.wait(timeout=2)
    assert time.monotonic() - started < 5  # not the session's 60 s request timeout


def test_kill_signals_the_group_once(session):
    handle = session.run(["sleep", "30"])
    assert handle.kill() is True
    result = handle.wait_and_ack(timeout=10)
    assert (result.signal, result.exit_code, result.posix_exit_code) == (9, None, 137)
    assert handle.kill() is False
    assert session.kill(handle.exec_id) is False


def test_stdin_writes_and_closes(session, daemon):
    handle = session.run(["cat"], stdin=True)
    ack = handle.write_stdin(b"hi", eof=False)
    assert (ack.exec_id, ack.written, ack.eof) == (handle.exec_id, 2, False)
    assert repr(ack) == f'StdinAck(exec_id="{handle.exec_id}", written=2, eof=false)'
    closed = handle.close_stdin()
    assert (closed.written, closed.eof) == (0, True)
    bodies = [r.json() for r in daemon.requests_for("ExecStdin")]
    assert bodies == [{"data_b64": "aGk=", "signal": None}, {"data_b64": None, "signal": "eof"}]
    assert handle.wait_and_ack().stdout == "hi"
    with pytest.raises(quorvel.ProtocolError) as closed_again:
        handle.write_stdin(b"late")
    assert closed_again.value.wire_kind == "StdinClosed"


def test_stdin_of_an_exec_started_without_it_is_a_conflict(session):
    handle = session.run(["sleep", "5"])
    with pytest.raises(quorvel.ProtocolError) as raised:
        handle.write_stdin(b"x", eof=True)
    assert raised.value.wire_kind == "Conflict"
    handle.kill()


def test_run_sync_starts_waits_and_acknowledges(session, daemon):
    result = session.run_sync(["sh", "-c", "echo synced"], env={"A": "1"}, cwd="/tmp")
    assert (result.phase, result.stdout, result.ok) == ("acked", "synced\n", True)
    start = daemon.last("ExecStart").json()
    assert start["env"] == {"A": "1"} and start["cwd"] == "/tmp" and start["stdin"] is False
    with pytest.raises(quorvel.TimeoutError):
        session.run_sync(["sleep", "5"], timeout=1, exec_id="slow")
    assert daemon.exec("slow").phase == "running"


@pytest.mark.parametrize("method", ["run", "spawn", "run_sync", "run_to_completion"])
@pytest.mark.parametrize("value", [-1.0, float("nan"), float("inf")])
def test_timeout_sec_is_checked_as_seconds_before_anything_is_sent(session, daemon, method, value):
    with pytest.raises(quorvel.InvalidArgError, match="seconds is not a duration"):
        getattr(session, method)(["true"], timeout_sec=value)
    assert daemon.requests_for("ExecStart") == []


def test_awaitable_twins(session, daemon):
    async def main():
        handle = await session.run_async(["sh", "-c", "echo twin"])
        waited = await handle.wait_async(timeout=10)
        acked = await handle.ack_async()
        polled = await handle.poll_async()
        killed = await session.kill_async(handle.exec_id)
        synced = await session.run_sync_async(["sh", "-c", "echo s"])
        return waited, acked, polled, killed, synced

    waited, acked, polled, killed, synced = asyncio.run(main())
    assert (waited.phase, acked.stdout, polled.phase, killed, synced.stdout) == ("exited", "twin\n", "acked", False,
                                                                                 "s\n")
