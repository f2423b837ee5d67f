"""Fake guest daemon ``rozovu``: a real HTTPS server that runs real processes.

One `FakeDaemon` stands for the daemon inside one VM. It serves the
daemon's HTTP API under /v1/ on 127.0.0.1 with the test CA's certificate,
and runs every exec as a local child process of the test run, as the current
user, in its own process group, under a temporary directory that stands for
the guest's file system:

    guest "/"           ->  daemon.root
    guest "/workspace"  ->  daemon.root / "workspace"   (default cwd)
    guest "/tmp"        ->  daemon.root / "tmp"
    guest "/root"       ->  daemon.root / "root"        (HOME of every exec)

The file routes resolve every guest path under ``root`` (symbolic links are
followed as the guest would follow them, never out of ``root``); relative
paths are taken relative to /workspace. Commands are real host processes,
so the guest prefixes /workspace, /tmp and /root are rewritten to their host
directories in argv, cwd and env values, and the host root is written back
as "/" in captured output (``translate_paths``; a "/tmp/..." path that
exists on the host but not in the guest is left alone, so a test can still
hand a command a file from its own tmp_path).

Routes and operation names (scripts are keyed by these, as in server.py):

    GET  /v1/health               Health       no bearer token needed
    POST /v1/exec/start           ExecStart
    GET  /v1/exec/{id}            ExecGet
    POST /v1/exec/{id}/ack        ExecAck
    POST /v1/exec/{id}/kill       ExecKill
    POST /v1/exec/{id}/stdin      ExecStdin
    GET  /v1/exec/{id}/stream     ExecStream   Server-Sent Events from ?offset=
    GET  /v1/procs                Procs
    GET  /v1/fs/file              ReadFile     ?path=&start_line=&end_line=
    PUT  /v1/fs/file              WriteFile    ?path=&mode=
    GET  /v1/fs/tar               ReadTar      ?path=
    PUT  /v1/fs/tar               WriteTar     ?path=
    GET  /v1/schema               Schema
    GET  /v1/tcp                  Tcp          ?port=[&identity=true], a WebSocket (tunnel.py)
    (another exposed guest port)  Relay        through the endpoint proxy (relay.py)

Refusals, in the order they are checked:

    endpoint proxy (only when the daemon has a `ProxyAuthority`):
      502  the VM is not RUNNING, or X-aws-proxy-port names a port nothing listens on
      401  X-aws-proxy-auth missing, unknown, expired or minted for another VM
      400  X-aws-proxy-port missing or not a port number
      403  the credential's allowed ports do not cover X-aws-proxy-port
    daemon:
      503  not bootstrapped yet (every route but health)
      401  Authorization is not "Bearer <agent token>" (every route but health)
      400 / 404 / 409 / 410 / 413 / 507  per route (unknown exec 404, stdin of an
           exec without stdin 409, closed stdin 410, upload too large 413,
           disk under pressure 507, bad arguments 400)

Error bodies are JSON: {"error": "<code>", "message": "<sentence>"}.

An exec's stdout and stderr are one byte log with one offset space. The log
keeps at most ``output_buffer_bytes`` (older bytes are evicted, and a stream
that asks for them gets a "gap" event); each stream's capture for the exec
record is capped at ``max_output_bytes`` ("truncated"). The stream sends
"output", "gap" and "exit" events and a ": keepalive" comment after
``keepalive_seconds`` of quiet. Scripting hooks beyond server.py's
reply/delay/drop: `not_bootstrapped_for`, `cut_stream_after`,
`silent_stream`, `garbage_frames`, `set_disk`; `honour_exec_deadlines =
False` makes a daemon that accepts timeout_sec and never acts on it.

`GuestFleet` serves the VMs of the fake control plane: each VM the service
model creates gets its own daemon, whose agent token and launch environment
come from the launch's runHookPayload, behind a `ProxyAuthority` that
accepts exactly the credentials CreateZarizovAuthToken minted for that VM.
The control plane reports the daemon's "127.0.0.1:<port>" as the endpoint.

In a test (fixtures ``daemon`` and ``guests`` of tests/python/conftest.py)::

    def test_resumes_a_cut_stream(daemon):
        session = quorvel.Session.direct(daemon.endpoint, daemon.agent_token)
        daemon.cut_stream_after(100, count="output")   # first stream connection only
        daemon.output_buffer_bytes = 4096              # older output becomes a gap
        ...
        assert [r.query_params["offset"] for r in daemon.requests_for("ExecStream")] == ["0", "100"]
        ex = daemon.wait_exec(handle.exec_id)          # the child, its argv, pgid, stdin log
        assert (daemon.workspace / "out.txt").exists()

    def test_waits_for_bootstrap(aws_env, guests):
        guests.configure(lambda d: d.not_bootstrapped_for(3))   # every VM launched from now on
        ...  # Sandbox.run(...)
        assert guests.last.requests_for("Health")[0].header("Authorization") is None

Where each part lives (an area is a mixin of `FakeDaemon` that serves its
routes through ``_op_<operation>`` methods and keeps its own settings in
``_configure``; a new area adds its rows to api.ROUTES and a base to
`FakeDaemon`):

    api.py           routes, error replies, the `Area` base
    core.py          `FakeDaemon`: lifecycle, routing, proxy and token checks
    health.py        Health, Schema; bootstrap and disk scripting
    execs.py         ExecStart, ExecGet, ExecAck, ExecKill, ExecStdin, Procs
    process.py       `Exec`: one child process, its output log and outcome
    exec_stream.py   ExecStream; stream scripting (cut, silent, garbage)
    sse.py           the chunked reply a stream is written into
    files.py         ReadFile, WriteFile, ReadTar, WriteTar
    transfer.py      large bodies: spooled requests, file replies from disk, cut / stall
    guest_paths.py   the guest's file system under ``root``
    proxy.py         `ProxyAuthority`, the endpoint proxy's checks
    fleet.py         `GuestFleet`, one daemon per VM of the control plane
"""

from .api import ROUTES, Refused, refusal
from .core import FakeDaemon
from .fleet import GuestFleet
from .process import Exec, group_pids
from .proxy import DEFAULT_GUEST_PORT, ProxyAuthority

__all__ = [
    "DEFAULT_GUEST_PORT",
    "Exec",
    "FakeDaemon",
    "GuestFleet",
    "ProxyAuthority",
    "ROUTES",
    "Refused",
    "group_pids",
    "refusal",
]
