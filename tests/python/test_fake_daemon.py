"""The fake guest daemon works, with plain http.client over TLS as the client.

No compiled quorvel is needed: these tests speak the daemon's HTTP API
directly (bearer token, JSON bodies, Server-Sent Events) and check that
real local processes run, stream, take stdin, die and report the way the
library's tests will rely on.
"""

from __future__ import annotations

import base64
import http.client
import io
import json
import os
import socket
import ssl
import tarfile
import time
from dataclasses import dataclass, field
from typing import Optional
from urllib.parse import quote

import pytest
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest

from fakes.daemon import FakeDaemon, group_pids
from fakes.service_model import MODEL_DATE

WIRE_ERRORS = (http.client.HTTPException, ConnectionError, ssl.SSLError, OSError)


# ---------------------------------------------------------------------------
# a small client
# ---------------------------------------------------------------------------


def q(value: str) -> str:
    return quote(value, safe="")


@dataclass
class Stream:
    status: int
    events: list = field(default_factory=list)  # (event name, decoded JSON), valid frames only
    comments: int = 0
    raw: bytes = b""
    ended: str = ""  # "end" (clean), "cut" (connection broken), "timeout" (went silent)

    def outputs(self) -> list:
        return [(d["offset"], d["stream"], base64.b64decode(d["output"])) for e, d in self.events if e == "output"]

    def data(self) -> bytes:
        return b"".join(chunk for _, _, chunk in self.outputs())

    def names(self) -> list:
        return [e for e, _ in self.events]


REQUIRED = {
    "output": ("offset", "stream", "output"),
    "gap": ("from", "to"),
    "exit": ("truncated", "writers_may_be_alive", "offset"),
}


def split_frames(buffer: bytes):
    """Complete frames and the rest, with the client's terminators."""
    frames = []
    while True:
        hits = [(buffer.find(t), -len(t), t) for t in (b"\r\n\r\n", b"\n\n", b"\r\r") if buffer.find(t) >= 0]
        if not hits:
            return frames, buffer
        pos, _, term = min(hits)
        frames.append(buffer[:pos])
        buffer = buffer[pos + len(term) :]


def decode_frame(frame: bytes):
    """(event, data dict) for a valid frame; None for what a client skips.
    Counts comments separately (returns "comment")."""
    lines = frame.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")
    event, data, comment = "", [], False
    for line in lines:
        if not line:
            continue
        if line.startswith(b":"):
            comment = True
            continue
        name, _, value = line.decode("utf-8", "replace").partition(":")
        value = value[1:] if value.startswith(" ") else value
        if name == "event":
            event = value
        elif name == "data":
            data.append(value)
    if not data:
        return "comment" if comment else None
    try:
        obj = json.loads("\n".join(data))
    except ValueError:
        return None
    if event not in REQUIRED or not isinstance(obj, dict) or any(k not in obj for k in REQUIRED[event]):
        return None
    if event == "output" and obj["stream"] not in ("stdout", "stderr"):
        return None
    return event, obj


class Client:
    def __init__(self, pki, endpoint: str, token: Optional[str], headers: Optional[dict] = None) -> None:
        self.ctx = pki.client_context()
        self.host, port = endpoint.rsplit(":", 1)
        self.port = int(port)
        self.token = token
        self.headers = dict(headers or {})

    def connect(self, timeout: float = 10.0) -> http.client.HTTPSConnection:
        return http.client.HTTPSConnection(self.host, self.port, context=self.ctx, timeout=timeout)

    def _headers(self, extra: Optional[dict], token) -> dict:
        out = dict(self.headers)
        token = self.token if token is ... else token
        if token is not None:
            out["Authorization"] = f"Bearer {token}"
        out.update(extra or {})
        return out

    def call(self, method: str, path: str, body=None, *, headers=None, token=..., timeout=10.0):
        """(status, headers, body bytes); a dict body is sent as JSON."""
        headers = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            headers.setdefault("content-type", "application/json")
        conn = self.connect(timeout)
        try:
            conn.request(method, path, body=body, headers=self._headers(headers, token))
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()

    def json(self, method: str, path: str, body=None, **kw):
        status, _, raw = self.call(method, path, body, **kw)
        return status, (json.loads(raw) if raw else None)

    def start(self, command, **opts) -> str:
        exec_id = opts.pop("exec_id", None) or f"x-{os.urandom(8).hex()}"
        body = {"exec_id": exec_id, "command": command if isinstance(command, list) else [command], "shell": False}
        body.update(opts)
        status, reply = self.json("POST", "/v1/exec/start", body)
        assert status == 200, reply
        assert reply == {"exec_id": exec_id, "phase": "running"}
        return exec_id

    def stream(self, exec_id: str, offset: int = 0, *, timeout: float = 10.0) -> Stream:
        conn = self.connect(timeout)
        try:
            headers = self._headers({"accept": "text/event-stream"}, ...)
            conn.request("GET", f"/v1/exec/{exec_id}/stream?offset={offset}", headers=headers)
            resp = conn.getresponse()
            out = Stream(resp.status)
            if resp.status != 200:
                out.raw = resp.read()
                return out
            buffer = b""
            while True:
                try:
                    chunk = resp.read1(65536)
                except socket.timeout:
                    out.ended = "timeout"
                    break
                except WIRE_ERRORS:
                    out.ended = "cut"
                    break
                if not chunk:
                    out.ended = "end"
                    break
                out.raw += chunk
                buffer += chunk
                frames, buffer = split_frames(buffer)
                for frame in frames:
                    decoded = decode_frame(frame)
                    if decoded == "comment":
                        out.comments += 1
                    elif decoded is not None:
                        out.events.append(decoded)
            return out
        finally:
            conn.close()


def run(client: Client, command, **opts) -> dict:
    """Start, wait for the outcome, acknowledge; the acknowledged record."""
    exec_id = client.start(command, **opts)
    deadline = time.monotonic() + 15
    while True:
        status, record = client.json("GET", f"/v1/exec/{exec_id}")
        assert status == 200
        if record["phase"] != "running":
            break
        assert time.monotonic() < deadline, record
        time.sleep(0.05)
    status, record = client.json("POST", f"/v1/exec/{exec_id}/ack")
    assert status == 200
    return record


def sh(script: str) -> list:
    return ["/bin/sh", "-c", script]


@pytest.fixture
def client(daemon, aws_env):
    return Client(aws_env.peers.pki, daemon.endpoint, daemon.agent_token)


# ---------------------------------------------------------------------------
# health and authentication
# ---------------------------------------------------------------------------


def test_health_needs_no_token_and_describes_the_daemon(daemon, client):
    status, headers, raw = client.call("GET", "/v1/health", token=None)
    health = json.loads(raw)
    assert status == 200
    assert health["bootstrapped"] is True and health["busy"] is False and health["execs"] == 0
    assert set(health["disk"]) == {"available_bytes", "reserve_bytes", "under_pressure"}
    assert health["disk"]["under_pressure"] is False
    others = ("version", "identity_degraded", "identity_repaired", "hooks", "hooks_dropped", "identity_steps")
    assert all(key in health for key in others + ("image_env_keys",))
    assert headers.get("quorvel-poweroff-on-exit") is None and headers.get("quorvel-default-user-configured") is None

    daemon.poweroff_capable = True
    daemon.default_user = (1000, 1000)
    exec_id = client.start(["sleep", "5"])
    _, headers, raw = client.call("GET", "/v1/health", token=None)
    assert headers["quorvel-poweroff-on-exit"] == "1" and headers["quorvel-default-user-configured"] == "1"
    assert json.loads(raw)["busy"] is True and json.loads(raw)["execs"] == 1
    assert client.json("POST", f"/v1/exec/{exec_id}/kill")[1]["killed"] is True


@pytest.mark.parametrize(
    "script, health_seen",
    [
        ({"polls": 2}, [(200, False), (200, False), (200, True)]),
        ({"polls": 1, "status": 503}, [(503, None), (200, True)]),
        ({"seconds": 0.4}, [(200, False), "sleep", (200, True)]),
    ],
    ids=["two-polls", "503-while-booting", "for-seconds"],
)
def test_bootstrap_phases(daemon, client, script, health_seen):
    daemon.not_bootstrapped_for(script.get("polls"), seconds=script.get("seconds"), status=script.get("status", 200))
    status, body = client.json("POST", "/v1/exec/start", {"exec_id": "early", "command": ["true"]})
    assert status == 503 and body["error"] == "not_bootstrapped"
    for want in health_seen:
        if want == "sleep":
            time.sleep(0.5)
            continue
        status, body = client.json("GET", "/v1/health", token=None)
        assert (status, body.get("bootstrapped")) == want
    assert run(client, ["true"])["exit_code"] == 0
    assert [r.status for r in daemon.requests_for("Health")] == [w[0] for w in health_seen if w != "sleep"]


@pytest.mark.parametrize(
    "authorization",
    [None, "Bearer wrong", "Basic dXNlcjpwYXNz", "bearer {token}", "Bearer {token} "],
    ids=["absent", "wrong-token", "basic", "lower-case-scheme", "trailing-space"],
)
@pytest.mark.parametrize(
    "method, path",
    [("GET", "/v1/procs"), ("GET", "/v1/exec/x"), ("POST", "/v1/exec/x/kill"), ("GET", "/v1/fs/file?path=%2Fa")],
)
def test_routes_refuse_a_missing_or_wrong_agent_token(daemon, client, authorization, method, path):
    headers = {} if authorization is None else {"Authorization": authorization.format(token=daemon.agent_token)}
    status, body = client.json(method, path, headers=headers, token=None)
    assert status == 401 and body["error"] == "unauthorized"
    assert daemon.last().extra["refused_by"] == "daemon"


def test_scripted_replies_delays_and_drops(daemon, client):
    daemon.reply("ExecGet", 503, json={"error": "busy"}, times=1)
    daemon.drop("Health", "reset")
    assert client.json("GET", "/v1/exec/nope")[0] == 503
    assert client.json("GET", "/v1/exec/nope")[0] == 404
    with pytest.raises(WIRE_ERRORS):
        client.call("GET", "/v1/health")
    daemon.delay("Procs", 0.3)
    started = time.monotonic()
    assert client.json("GET", "/v1/procs") == (200, {"procs": []})
    assert time.monotonic() - started >= 0.3
    assert daemon.operations_seen() == ["ExecGet", "ExecGet", "Health", "Procs"]


# ---------------------------------------------------------------------------
# exec
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "command, shell, stdout",
    [
        (["printf", "%s|", "a b", "c"], False, "a b|c|"),
        (["echo $((1 + 2)) $0"], True, "3 /bin/sh\n"),
        (["echo ${BASH_VERSION:+bash}"], "bash", "bash\n"),
        (["printf 'one string, never split'"], True, "one string, never split"),
    ],
    ids=["argv", "sh-c", "named-shell", "script"],
)
def test_exec_runs_argv_or_a_shell_script(client, command, shell, stdout):
    record = run(client, command, shell=shell)
    assert record["phase"] == "acked"
    assert (record["exit_code"], record["signal"], record["stdout"]) == (0, None, stdout)


@pytest.mark.parametrize(
    "script, exit_code, signal",
    [("true", 0, None), ("exit 3", 3, None), ("kill -TERM $$", None, 15), ("kill -KILL $$", None, 9)],
)
def test_exit_codes_and_signals(client, script, exit_code, signal):
    record = run(client, sh(script))
    assert (record["exit_code"], record["signal"], record["timed_out"]) == (exit_code, signal, False)
    assert record["truncated"] is False and record["writers_may_be_alive"] is False


@pytest.mark.parametrize(
    "change, status, code",
    [
        ({"command": []}, 400, "bad_command"),
        ({"command": "ls"}, 400, "bad_command"),
        ({"exec_id": "a/b"}, 400, "bad_exec_id"),
        ({"shell": "no-such-shell"}, 400, "unknown_shell"),
        ({"user": "no-such-user-here"}, 400, "unknown_user"),
        ({"group": "no-such-group-here"}, 400, "unknown_group"),
        ({"cwd": "/workspace/missing"}, 400, "bad_cwd"),
        ({"command": ["/definitely/not/a/program"]}, 400, "spawn_failed"),
        ({"env": {"A": 1}}, 400, "bad_env"),
        ({"timeout_sec": -1}, 400, "bad_timeout"),
        ({"poweroff_on_exit": True}, 400, "poweroff_unsupported"),
    ],
)
def test_start_refusals(daemon, client, change, status, code):
    body = {"exec_id": "refused", "command": ["true"], "shell": False, **change}
    got, reply = client.json("POST", "/v1/exec/start", body)
    assert (got, reply["error"]) == (status, code)
    assert "refused" not in daemon.execs


def test_start_is_idempotent_per_exec_id(daemon, client):
    body = {"exec_id": "same", "command": ["sleep", "0.3"], "shell": False, "env": {}}
    assert client.json("POST", "/v1/exec/start", body) == (200, {"exec_id": "same", "phase": "running"})
    assert client.json("POST", "/v1/exec/start", body) == (200, {"exec_id": "same", "phase": "running"})
    daemon.wait_exec("same")
    assert client.json("POST", "/v1/exec/start", body) == (200, {"exec_id": "same", "phase": "exited"})
    status, reply = client.json("POST", "/v1/exec/start", {**body, "command": ["true"]})
    assert (status, reply["error"]) == (409, "exec_id_reused")
    assert len(daemon.execs) == 1


def test_stdout_and_stderr_share_one_offset_space(client):
    script = "printf a; sleep 0.2; printf bb >&2; sleep 0.2; printf ccc; sleep 0.2; printf d >&2"
    exec_id = client.start(sh(script))
    stream = client.stream(exec_id)
    assert stream.outputs() == [(0, "stdout", b"a"), (1, "stderr", b"bb"), (3, "stdout", b"ccc"), (6, "stderr", b"d")]
    assert stream.names()[-1] == "exit" and stream.events[-1][1]["offset"] == 7 and stream.ended == "end"
    record = client.json("POST", f"/v1/exec/{exec_id}/ack")[1]
    assert (record["stdout"], record["stderr"]) == ("accc", "bbd")


def test_stdin_is_fed_and_closed(daemon, client):
    exec_id = client.start(["cat"], stdin=True)
    feed = lambda body: client.json("POST", f"/v1/exec/{exec_id}/stdin", body)  # noqa: E731
    assert feed({"data_b64": base64.b64encode(b"hel").decode(), "signal": None}) == (
        200,
        {"exec_id": exec_id, "written": 3, "eof": False},
    )
    assert feed({"data_b64": None, "signal": None})[1]["written"] == 0
    assert feed({"data_b64": base64.b64encode(b"lo\n").decode(), "signal": "eof"})[1] == {
        "exec_id": exec_id,
        "written": 3,
        "eof": True,
    }
    status, reply = feed({"data_b64": "eA==", "signal": None})
    assert (status, reply["error"]) == (410, "stdin_closed")
    assert daemon.wait_exec(exec_id).stdout == b"hello\n"
    assert daemon.execs[exec_id].stdin_log == [(b"hel", False), (b"", False), (b"lo\n", True)]

    no_stdin = client.start(["sleep", "0.1"])
    status, reply = client.json("POST", f"/v1/exec/{no_stdin}/stdin", {"data_b64": "eA==", "signal": None})
    assert (status, reply["error"]) == (409, "stdin_not_enabled")
    assert client.json("POST", "/v1/exec/unknown/stdin", {"data_b64": None, "signal": "eof"})[0] == 404
    assert client.json("POST", f"/v1/exec/{exec_id}/stdin", {"data_b64": "not base64!", "signal": None})[0] == 400


def _wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.05)


def test_kill_signals_the_whole_process_group(daemon, client):
    exec_id = client.start(sh("sleep 30 & sleep 30; echo never"))
    ex = daemon.execs[exec_id]
    _wait_for(lambda: len(ex.live_pids()) == 3)  # sh and two sleeps
    procs = client.json("GET", "/v1/procs")[1]["procs"]
    assert [(p["exec_id"], p["pgid"], p["child_exited"], p["reap"], p["pids"]) for p in procs] == [
        (exec_id, ex.pid, False, False, ex.live_pids())
    ]
    assert isinstance(procs[0]["started_at"], int)
    assert client.json("POST", f"/v1/exec/{exec_id}/kill") == (200, {"exec_id": exec_id, "killed": True})
    daemon.wait_exec(exec_id)
    record = client.json("GET", f"/v1/exec/{exec_id}")[1]
    assert (record["phase"], record["exit_code"], record["signal"], record["stdout"]) == ("exited", None, 9, "")
    assert group_pids(ex.pgid) == []
    assert client.json("POST", f"/v1/exec/{exec_id}/kill")[1]["killed"] is False
    assert client.json("POST", "/v1/exec/ghost/kill")[0] == 404


@pytest.mark.parametrize("reap, lingering", [(True, False), (False, True)], ids=["reaped", "backgrounded"])
def test_backgrounded_children_and_reap_group_on_exit(daemon, client, reap, lingering):
    daemon.linger_seconds = 0.3
    exec_id = client.start(sh("sleep 30 & echo started"), reap_group_on_exit=reap)
    ex = daemon.wait_exec(exec_id)
    record = client.json("GET", f"/v1/exec/{exec_id}")[1]
    assert (record["exit_code"], record["stdout"], record["writers_may_be_alive"]) == (0, "started\n", lingering)
    (group,) = client.json("GET", "/v1/procs")[1]["procs"]
    assert group["child_exited"] is True and group["reap"] is reap
    assert bool(group["pids"]) is lingering
    if lingering:
        assert client.json("POST", f"/v1/exec/{exec_id}/kill")[1]["killed"] is True
        _wait_for(lambda: not ex.live_pids())


def test_timeout_sec_terminates_the_group(daemon, client):
    exec_id = client.start(["sleep", "30"], timeout_sec=0.3)
    ex = daemon.wait_exec(exec_id)
    assert (ex.timed_out, ex.exit_code, ex.signal) == (True, None, 15)
    assert client.stream(exec_id).events[-1] == (
        "exit",
        {
            "exit_code": None,
            "signal": 15,
            "timed_out": True,
            "truncated": False,
            "writers_may_be_alive": False,
            "offset": 0,
        },
    )


def test_output_cap_truncates_the_capture(daemon, client):
    daemon.max_output_bytes = 10
    record = run(client, sh("printf 0123456789abcdef; printf xy >&2"))
    assert (record["stdout"], record["stderr"], record["truncated"]) == ("0123456789", "xy", True)


def test_ack_releases_the_output(daemon, client):
    exec_id = client.start(sh("echo out; echo err >&2"))
    daemon.wait_exec(exec_id)
    status, record = client.json("POST", f"/v1/exec/{exec_id}/ack")
    assert (status, record["phase"], record["stdout"], record["stderr"]) == (200, "acked", "out\n", "err\n")
    assert record["exit_code"] == 0
    for method, path in (("GET", f"/v1/exec/{exec_id}"), ("POST", f"/v1/exec/{exec_id}/ack")):
        assert client.json(method, path) == (200, {"exec_id": exec_id, "phase": "acked"})
    assert client.stream(exec_id).status == 404
    assert client.json("GET", "/v1/procs")[1]["procs"][0]["child_exited"] is True

    running = client.start(["sleep", "0.5"])
    assert client.json("POST", f"/v1/exec/{running}/ack") == (200, {"exec_id": running, "phase": "running"})
    assert daemon.wait_exec(running).phase == "exited"
    assert client.json("POST", "/v1/exec/ghost/ack")[0] == 404


def test_poweroff_on_exit_on_a_capable_daemon_ends_the_guest(daemon, client):
    daemon.poweroff_capable = True
    exec_id = client.start(["true"], poweroff_on_exit=True)
    daemon.wait_exec(exec_id)
    _wait_for(lambda: daemon.powered_off)
    with pytest.raises(WIRE_ERRORS):
        client.call("GET", "/v1/health")


def test_stop_kills_every_process_group(aws_env, tmp_path):
    fake = FakeDaemon(aws_env.peers.pki.server_context(), root=tmp_path / "guest").start()
    c = Client(aws_env.peers.pki, fake.endpoint, fake.agent_token)
    groups = [fake.execs[c.start(sh("sleep 60 & sleep 60"))].pgid for _ in range(2)]
    _wait_for(lambda: all(len(group_pids(g)) == 3 for g in groups))
    fake.stop()
    _wait_for(lambda: not any(group_pids(g) for g in groups))


# ---------------------------------------------------------------------------
# the output stream
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "offset, gap, first_output",
    [(0, (0, 200), 200), (150, (150, 200), 200), (250, None, 250), (300, None, None)],
)
def test_eviction_shows_as_a_gap_and_the_stream_resumes_by_offset(daemon, client, offset, gap, first_output):
    daemon.output_buffer_bytes = 100
    exec_id = client.start(sh("head -c 300 /dev/zero | tr '\\0' x"))
    daemon.wait_exec(exec_id)
    stream = client.stream(exec_id, offset)
    gaps = [(d["from"], d["to"]) for e, d in stream.events if e == "gap"]
    assert gaps == ([gap] if gap else [])
    outputs = stream.outputs()
    assert (outputs[0][0] if outputs else None) == first_output
    assert stream.data() == b"x" * (300 - (first_output or 300))
    assert stream.names()[-1] == "exit" and stream.events[-1][1]["offset"] == 300
    assert daemon.last("ExecStream").extra["stream"]["ended"] == "exit"
    # the exec record keeps everything, whatever the stream buffer evicted
    assert len(client.json("GET", f"/v1/exec/{exec_id}")[1]["stdout"]) == 300


def test_a_slow_reader_gets_a_gap_for_what_was_evicted_while_it_read(daemon, client):
    daemon.output_buffer_bytes = 4096
    one_kib = "head -c 1024 /dev/zero | tr '\\0' y"
    exec_id = client.start(sh(f"i=0; while [ $i -lt 40 ]; do {one_kib}; sleep 0.02; i=$((i+1)); done"))
    _wait_for(lambda: daemon.execs[exec_id].total >= 8192)  # written twice what is held
    stream = client.stream(exec_id)
    gaps = [(d["from"], d["to"]) for e, d in stream.events if e == "gap"]
    assert gaps and gaps[0][0] == 0
    covered = sum(t - f for f, t in gaps) + len(stream.data())
    assert covered == 40 * 1024 == stream.events[-1][1]["offset"]


def test_a_cut_after_output_bytes_is_resumed_at_the_last_good_offset(daemon, client):
    daemon.cut_stream_after(100, count="output")
    exec_id = client.start(sh("head -c 250 /dev/zero | tr '\\0' z"))
    daemon.wait_exec(exec_id)
    first = client.stream(exec_id)
    assert (first.ended, len(first.data()), "exit" in first.names()) == ("cut", 100, False)
    second = client.stream(exec_id, 100)
    assert second.outputs()[0][0] == 100 and second.data() == b"z" * 150 and second.names()[-1] == "exit"
    assert [r.outcome for r in daemon.requests_for("ExecStream")] == ["dropped:cut", "replied"]


@pytest.mark.parametrize("mode", ["close", "reset"])
def test_a_cut_after_body_bytes_breaks_the_connection(daemon, client, mode):
    daemon.cut_stream_after(40, mode=mode, times=None)
    exec_id = client.start(["echo", "a line long enough to need more than forty bytes of frame"])
    daemon.wait_exec(exec_id)
    for offset in (0, 5):
        stream = client.stream(exec_id, offset)
        assert (stream.ended, len(stream.raw), stream.events) == ("cut", 40, [])
    assert [r.query_params["offset"] for r in daemon.requests_for("ExecStream")] == ["0", "5"]


def test_a_quiet_live_stream_sends_keepalive_comments(daemon, client):
    daemon.keepalive_seconds = 0.15
    exec_id = client.start(sh("sleep 0.8; echo done"))
    stream = client.stream(exec_id)
    assert stream.comments >= 3
    assert stream.outputs() == [(0, "stdout", b"done\n")] and stream.names() == ["output", "exit"]
    assert b": keepalive\n\n" in stream.raw


def test_a_silent_stream_sends_nothing_until_the_client_gives_up(daemon, client):
    daemon.keepalive_seconds = 0.1
    daemon.silent_stream()
    exec_id = client.start(["echo", "hi"])
    daemon.wait_exec(exec_id)
    silent = client.stream(exec_id, timeout=0.7)
    assert (silent.ended, silent.raw) == ("timeout", b"")
    _wait_for(lambda: daemon.requests_for("ExecStream")[0].extra["stream"]["ended"] == "silent")
    assert client.stream(exec_id).data() == b"hi\n"


def test_a_silence_after_some_output_can_end_and_the_stream_goes_on(daemon, client):
    daemon.keepalive_seconds = 0.05
    daemon.silent_stream(after_output=3, seconds=0.5)
    exec_id = client.start(["printf", "abcdef"])
    daemon.wait_exec(exec_id)
    started = time.monotonic()
    stream = client.stream(exec_id)
    assert time.monotonic() - started >= 0.5
    assert stream.outputs() == [(0, "stdout", b"abc"), (3, "stdout", b"def")] and stream.comments == 0


def test_junk_frames_are_skipped_by_a_conforming_reader(daemon, client):
    exec_id = client.start(sh("printf one; printf two >&2"))
    daemon.wait_exec(exec_id)
    clean = client.stream(exec_id)
    daemon.garbage_frames("junk")
    noisy = client.stream(exec_id)
    assert noisy.events == clean.events
    for junk in (b"event: hello", b"data: not json", b"\r\n\r\n", b"\r\r", b": a comment"):
        assert junk in noisy.raw and junk not in clean.raw


def test_bad_base64_and_undelimited_garbage(daemon, client):
    exec_id = client.start(["echo", "fine"])
    daemon.wait_exec(exec_id)
    daemon.garbage_frames("bad-base64")
    bad = client.stream(exec_id, 2)
    event, data = bad.events[0]
    assert (event, data["offset"]) == ("output", 2)
    with pytest.raises(ValueError):
        base64.b64decode(data["output"], validate=True)
    daemon.garbage_frames("undelimited", size=100_000)
    flood = client.stream(exec_id)
    assert (flood.ended, len(flood.raw), flood.events) == ("cut", 100_000, [])
    assert b"\n\n" not in flood.raw and b"\r\r" not in flood.raw


def test_streams_of_unknown_execs_and_bad_offsets_are_refused(client):
    assert client.stream("ghost").status == 404
    exec_id = client.start(["true"])
    assert client.stream(exec_id, -1).status == 400


# ---------------------------------------------------------------------------
# files
# ---------------------------------------------------------------------------


def fs(kind: str, path: str, **extra) -> str:
    query = f"path={q(path)}" + "".join(f"&{k}={q(str(v))}" for k, v in extra.items())
    return f"/v1/fs/{kind}?{query}"


@pytest.mark.parametrize(
    "guest, host_rel",
    [
        ("/workspace/a.txt", "workspace/a.txt"),
        ("/workspace/deep/er/b.bin", "workspace/deep/er/b.bin"),
        ("/tmp/scratch", "tmp/scratch"),
        ("/workspace/with space & 100% +plus/ü.txt", "workspace/with space & 100% +plus/ü.txt"),
        ("relative/c.txt", "workspace/relative/c.txt"),
        ("/etc/app.conf", "etc/app.conf"),
    ],
)
def test_file_round_trip(daemon, client, guest, host_rel):
    data = os.urandom(3000)
    assert client.call("PUT", fs("file", guest), data, headers={"content-type": "application/octet-stream"})[0] == 200
    assert (daemon.root / host_rel).read_bytes() == data
    status, headers, body = client.call("GET", fs("file", guest))
    assert (status, body) == (200, data)


def test_file_modes(daemon, client):
    assert client.call("PUT", fs("file", "/workspace/run.sh", mode="0755"), b"#!/bin/sh\necho ran\n")[0] == 200
    assert (daemon.workspace / "run.sh").stat().st_mode & 0o777 == 0o755
    assert run(client, ["/workspace/run.sh"])["stdout"] == "ran\n"
    assert client.call("PUT", fs("file", "/workspace/empty", mode="0600"), b"")[0] == 200
    assert (daemon.workspace / "empty").stat().st_mode & 0o777 == 0o600
    assert client.call("PUT", fs("file", "/workspace/plain"), b"x")[0] == 200
    assert (daemon.workspace / "plain").stat().st_mode & 0o777 == 0o644
    assert client.json("PUT", fs("file", "/workspace/bad", mode="rwx"), b"x")[1]["error"] == "bad_mode"


@pytest.mark.parametrize(
    "bounds, expected",
    [
        ({}, b"1\n2\n3\n4\n5"),
        ({"start_line": 2, "end_line": 3}, b"2\n3\n"),
        ({"start_line": 4}, b"4\n5"),
        ({"end_line": 1}, b"1\n"),
        ({"start_line": 5, "end_line": 5}, b"5"),
        ({"start_line": 3, "end_line": 99}, b"3\n4\n5"),
        ({"start_line": 9}, b""),
    ],
)
def test_line_ranges(daemon, client, bounds, expected):
    (daemon.workspace / "lines").write_bytes(b"1\n2\n3\n4\n5")
    assert client.call("GET", fs("file", "/workspace/lines", **bounds))[::2] == (200, expected)


@pytest.mark.parametrize(
    "path, status, code",
    [
        (fs("file", "/workspace/missing"), 404, "not_found"),
        (fs("file", "/workspace/lines/under-a-file"), 404, "not_found"),
        (fs("file", "/workspace"), 400, "is_a_directory"),
        (fs("file", "/workspace/lines", start_line=0), 400, "bad_range"),
        (fs("file", "/workspace/lines", start_line=3, end_line=2), 400, "bad_range"),
        ("/v1/fs/file", 400, "bad_path"),
        (fs("tar", "/workspace/missing"), 404, "not_found"),
    ],
)
def test_read_refusals(daemon, client, path, status, code):
    (daemon.workspace / "lines").write_bytes(b"1\n")
    got, reply = client.json("GET", path)
    assert (got, reply["error"]) == (status, code)


def test_write_refusals_for_size_and_disk_pressure(daemon, client):
    daemon.max_upload_bytes = 10
    assert client.json("PUT", fs("file", "/workspace/big"), b"x" * 11)[1]["error"] == "too_large"
    assert client.call("PUT", fs("file", "/workspace/small"), b"x" * 10)[0] == 200
    daemon.set_disk(available_bytes=100, reserve_bytes=1000)
    health = client.json("GET", "/v1/health")[1]
    assert health["disk"] == {"available_bytes": 100, "reserve_bytes": 1000, "under_pressure": True}
    for kind in ("file", "tar"):
        status, reply = client.json("PUT", fs(kind, "/workspace/x"), b"")
        assert (status, reply["error"]) == (507, "insufficient_storage")


def test_links_resolve_inside_the_guest(daemon, client):
    (daemon.root / "etc").mkdir()
    (daemon.root / "etc" / "motd").write_bytes(b"guest motd")
    os.symlink("/etc", daemon.workspace / "etc-link")
    assert client.call("GET", fs("file", "/workspace/etc-link/motd"))[::2] == (200, b"guest motd")
    os.symlink("../../../../../../..", daemon.workspace / "up")
    assert client.call("GET", fs("file", "/workspace/up/etc/motd"))[::2] == (200, b"guest motd")


def test_commands_see_guest_paths(daemon, client):
    client.call("PUT", fs("file", "/workspace/in.txt"), b"uploaded\n")
    script = 'cat /workspace/in.txt; pwd; echo $HOME; cd /tmp && pwd; echo "$OUT"'
    record = run(client, sh(script), env={"OUT": "/tmp/out"})
    assert record["stdout"] == "uploaded\n/workspace\n/root\n/tmp\n/tmp/out\n"
    record = run(client, sh("echo made > made.txt; pwd"), cwd="/tmp")
    assert record["stdout"] == "/tmp\n" and (daemon.tmp / "made.txt").read_text() == "made\n"
    assert client.call("GET", fs("file", "/tmp/made.txt"))[2] == b"made\n"


def test_commands_can_still_reach_test_files_outside_the_guest(daemon, client, tmp_path):
    script = tmp_path / "host-script.sh"
    script.write_text("echo from the host\n")
    assert run(client, ["/bin/sh", str(script)])["stdout"] == "from the host\n"


def _tar(entries) -> bytes:
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, kind, payload in entries:
            info = tarfile.TarInfo(name)
            if kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            elif kind == "link":
                info.type, info.linkname = tarfile.SYMTYPE, payload
                tar.addfile(info)
            else:
                info.size, info.mode = len(payload), 0o640
                tar.addfile(info, io.BytesIO(payload))
    return buf.getvalue()


def test_tar_round_trip(daemon, client):
    archive = _tar(
        [
            ("src", "dir", None),
            ("src/a.txt", "file", b"alpha"),
            ("top.md", "file", b"# top"),
            ("link", "link", "src/a.txt"),
        ]
    )
    headers = {"content-type": "application/x-tar"}
    status, reply = client.json("PUT", fs("tar", "/workspace/proj"), archive, headers=headers)
    assert (status, reply["members"]) == (200, 4)
    assert (daemon.workspace / "proj/src/a.txt").read_bytes() == b"alpha"
    assert os.readlink(daemon.workspace / "proj/link") == "src/a.txt"
    assert client.call("GET", fs("file", "/workspace/proj/link"))[2] == b"alpha"
    status, headers, body = client.call("GET", fs("tar", "/workspace/proj"))
    assert (status, headers["content-type"]) == (200, "application/x-tar")
    with tarfile.open(fileobj=io.BytesIO(body)) as tar:
        members = {m.name: m for m in tar.getmembers()}
        assert sorted(members) == ["link", "src", "src/a.txt", "top.md"]
        assert members["link"].issym() and members["link"].linkname == "src/a.txt"
        assert tar.extractfile("top.md").read() == b"# top"
    assert run(client, ["cat", "proj/src/a.txt"], cwd="/workspace")["stdout"] == "alpha"


@pytest.mark.parametrize(
    "entries",
    [[("../escape.txt", "file", b"x")], [("out", "link", "/"), ("out/etc/x", "file", b"x")], [("ok", "file", b"x")]],
    ids=["dot-dot", "through-a-link", "not-a-tar"],
)
def test_unsafe_or_broken_archives_are_refused(daemon, client, entries):
    archive = _tar(entries)
    if entries[0][0] == "ok":
        archive = b"this is not a tar stream at all" * 40
    status, reply = client.json("PUT", fs("tar", "/workspace/t"), archive)
    assert (status, reply["error"]) == (400, "bad_archive")
    assert not (daemon.root.parent / "escape.txt").exists() and not (daemon.root / "etc" / "x").exists()


# ---------------------------------------------------------------------------
# VMs of the fake control plane
# ---------------------------------------------------------------------------


def cp(aws_env, method: str, path: str, body=None):
    data = b"" if body is None else json.dumps(body).encode()
    target = "/" + MODEL_DATE + path
    url = aws_env.control_plane.url + target
    request = AWSRequest(method=method, url=url, data=data, headers={"content-type": "application/json"})
    SigV4Auth(aws_env.store.default.botocore(), "lambda", "us-east-1").add_auth(request)
    ctx = aws_env.peers.pki.client_context()
    conn = http.client.HTTPSConnection("127.0.0.1", aws_env.control_plane.port, context=ctx)
    try:
        conn.request(method, target, body=data, headers=dict(request.headers.items()))
        resp = conn.getresponse()
        raw = resp.read()
        assert resp.status == 200, raw
        return json.loads(raw) if raw else None
    finally:
        conn.close()


MANAGED_IMAGE = "arn:aws:lambda:us-east-1:aws:zarizov-image:al2023-1"


def launch(aws_env, payload: dict) -> dict:
    return cp(aws_env, "POST", "/dazoduve", {"imageIdentifier": MANAGED_IMAGE, "runHookPayload": json.dumps(payload)})


def mint(aws_env, vm_id: str, *ports) -> str:
    body = {"expirationInMinutes": 60, "allowedPorts": [{"port": p} for p in ports]}
    reply = cp(aws_env, "POST", f"/dazoduve/{vm_id}/auth-token", body)
    return reply["authToken"]["X-aws-proxy-auth"]


def test_a_launched_vm_is_served_by_its_own_daemon(aws_env, guests):
    vm = launch(aws_env, {"agent_token": "a" * 64, "env": {"GREETING": "hello from the launch"}})
    host, port = vm["endpoint"].split(":")
    daemon = guests.for_vm(vm["zarizovId"])
    assert (host, int(port)) == ("127.0.0.1", daemon.port) and daemon.agent_token == "a" * 64
    assert daemon.launch_env == {"GREETING": "hello from the launch"}
    c = Client(aws_env.peers.pki, vm["endpoint"], "a" * 64)
    assert c.json("GET", "/v1/health")[0] == 502  # PENDING: the proxy path is not wired yet
    assert cp(aws_env, "GET", f"/dazoduve/{vm['zarizovId']}")["state"] == "RUNNING"
    c.headers = {"X-aws-proxy-auth": mint(aws_env, vm["zarizovId"], 9000), "X-aws-proxy-port": "9000"}
    assert c.json("GET", "/v1/health")[1]["hooks"][0]["hook"] == "run"
    assert run(c, sh('echo "$GREETING"'))["stdout"] == "hello from the launch\n"
    other = launch(aws_env, {"agent_token": "b" * 64})
    assert guests.for_vm(other["zarizovId"]) is not daemon and guests.last.agent_token == "b" * 64


@pytest.mark.parametrize(
    "how, status, refused_by",
    [
        ("valid", 200, None),
        ("no-proxy-headers", 401, "proxy"),
        ("unknown-credential", 401, "proxy"),
        ("credential-of-another-vm", 401, "proxy"),
        ("expired-credential", 401, "proxy"),
        ("no-port-header", 400, "proxy"),
        ("port-not-allowed", 403, "proxy"),
        ("allowed-port-nothing-listens-on", 502, "proxy"),
        ("vm-terminated", 502, "proxy"),
        ("valid-proxy-wrong-bearer", 401, "daemon"),
    ],
)
def test_the_endpoint_proxy_checks_the_minted_credential(aws_env, guests, how, status, refused_by):
    vm = aws_env.model.add_vm()
    other = aws_env.model.add_vm()
    daemon = guests.for_vm(vm)
    value = mint(aws_env, vm.zarizov_id, 9000, 8080)
    headers = {"X-aws-proxy-auth": value, "X-aws-proxy-port": "9000"}
    token = daemon.agent_token
    if how == "no-proxy-headers":
        headers = {}
    elif how == "unknown-credential":
        headers["X-aws-proxy-auth"] = "qvproxy.nobody-minted-this"
    elif how == "credential-of-another-vm":
        headers["X-aws-proxy-auth"] = mint(aws_env, other.zarizov_id, 9000)
    elif how == "expired-credential":
        aws_env.model.auth_tokens[value].expires_at = time.time() - 1
    elif how == "no-port-header":
        del headers["X-aws-proxy-port"]
    elif how == "port-not-allowed":
        headers["X-aws-proxy-port"] = "7000"
    elif how == "allowed-port-nothing-listens-on":
        headers["X-aws-proxy-port"] = "8080"
    elif how == "vm-terminated":
        cp(aws_env, "DELETE", f"/dazoduve/{vm.zarizov_id}")
    elif how == "valid-proxy-wrong-bearer":
        token = "not-the-agent-token"
    c = Client(aws_env.peers.pki, daemon.endpoint, token, headers)
    assert c.json("GET", "/v1/procs")[0] == status
    assert daemon.last().extra.get("refused_by") == refused_by


def test_a_launch_without_an_agent_token_never_bootstraps(aws_env, guests):
    vm = launch(aws_env, {"env": {}})
    cp(aws_env, "GET", f"/dazoduve/{vm['zarizovId']}")
    proxy = {"X-aws-proxy-auth": mint(aws_env, vm["zarizovId"], 9000), "X-aws-proxy-port": "9000"}
    c = Client(aws_env.peers.pki, vm["endpoint"], None, proxy)
    assert c.json("GET", "/v1/health")[1]["bootstrapped"] is False
    assert c.json("GET", "/v1/procs")[0] == 503


def test_guests_are_configured_before_they_answer_and_gone_after_reset(aws_env, guests):
    guests.configure(lambda d: d.not_bootstrapped_for(1))
    vm = aws_env.model.add_vm()
    daemon = guests.for_vm(vm.zarizov_id)
    proxy = {"X-aws-proxy-auth": mint(aws_env, vm.zarizov_id, 9000), "X-aws-proxy-port": "9000"}
    c = Client(aws_env.peers.pki, vm.endpoint, daemon.agent_token, proxy)
    assert [c.json("GET", "/v1/health")[1]["bootstrapped"] for _ in range(2)] == [False, True]
    pgid = daemon.execs[c.start(["sleep", "60"])].pgid
    aws_env.peers.reset()
    assert guests.daemons == [] and not daemon.root.exists()
    _wait_for(lambda: not group_pids(pgid))
    assert aws_env.model.add_vm().endpoint.startswith("127.0.0.1:")
