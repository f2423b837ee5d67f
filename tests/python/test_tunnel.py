"""Session.tunnel against the fake daemon's /v1/tcp: plain tunnels of a
direct session carry bytes to a loopback service, every way a connection
can end is counted and listed, and the listener binds, limits, drains, cuts
and stops as a caller expects."""

from __future__ import annotations

import asyncio
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import quorvel
from quorvel import Session

from tunnel_peers import EchoService, address_of


@pytest.fixture
def echo():
    service = EchoService()
    yield service
    service.close()


@pytest.fixture
def session(daemon, echo):
    daemon.expose(8080, echo.port)
    return Session.direct(daemon.endpoint, daemon.agent_token)


def connect(tunnel) -> socket.socket:
    return socket.create_connection(address_of(tunnel.local_address), timeout=10)


def echo_through(tunnel, payload: bytes) -> bytes:
    """Sends the payload and reads as many bytes back, then closes."""
    with connect(tunnel) as conn:
        writer = threading.Thread(target=conn.sendall, args=(payload,), daemon=True)
        writer.start()
        got = bytearray()
        while len(got) < len(payload):
            data = conn.recv(1 << 20)
            if not data:
                break
            got += data
        writer.join()
    return bytes(got)


def client_sees_reset(tunnel) -> bool:
    """Connects, reads to the end of the stream; True when it ended by a
    reset (which may come before connect() even returns)."""
    try:
        conn = connect(tunnel)
    except ConnectionResetError:
        return True
    with conn:
        return read_to_end(conn)[1]


def read_to_end(conn: socket.socket) -> tuple:
    """What the client reads until the stream ends, and whether it ended by a reset."""
    got = bytearray()
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                return bytes(got), False
            got += data
    except ConnectionResetError:
        return bytes(got), True


def test_plain_tunnel_echoes_through_the_daemon(daemon, session, echo):
    payload = os.urandom(3 << 20)
    with session.tunnel(8080) as tunnel:
        assert tunnel.running
        host, port = address_of(tunnel.local_address)
        assert host == "127.0.0.1" and port != 0
        assert echo_through(tunnel, payload) == payload
    report = tunnel.stop()
    assert not tunnel.running
    assert (report.served, report.refused, report.truncated, report.unproven) == (1, 0, 0, 0)
    assert report.ended == [] and report.stopped == "stopped" and report.proxy_token_mints == 0
    (record,) = daemon.tunnels
    assert record.target == "/v1/tcp?port=8080"
    assert record.subprotocols == [] and record.selected is None
    assert record.authorization == f"Bearer {daemon.agent_token}"


def test_many_connections_at_once(session):
    payloads = [os.urandom(200_000 + i) for i in range(16)]
    with session.tunnel(8080) as tunnel:
        results = [None] * len(payloads)

        def run(i):
            results[i] = echo_through(tunnel, payloads[i])

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(payloads))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert results == payloads
    assert tunnel.stop().served == len(payloads)


# How a plain connection ends when the daemon side behaves so: (the plan,
# the guest port, the kind listed or None when clean, the code, the detail's
# start, whether the client sees a reset).
PLAIN_ENDINGS = [
    pytest.param({}, 8081, "refused", 4000, "nothing listens on guest port 8081", True, id="nothing-listens"),
    pytest.param({"close_before_marker": True}, 8080, None, None, None, False, id="close-1000"),
    pytest.param({"drop_tcp": True}, 8080, "failed", None, "the tunnel connection to the daemon broke: ", True,
                 id="tcp-drop"),
]


@pytest.mark.parametrize("plan, port, kind, code, detail, reset", PLAIN_ENDINGS)
def test_plain_endings(daemon, session, plan, port, kind, code, detail, reset):
    daemon.plan_tunnel(**plan)
    tunnel = session.tunnel(port)
    was_reset = client_sees_reset(tunnel)
    report = tunnel.stop()
    assert was_reset == reset
    assert report.served == 1
    if kind is None:
        assert report.ended == [] and report.refused == 0
        return
    (end,) = report.ended
    assert (end.kind, end.code) == (kind, code)
    assert end.detail.startswith(detail)
    assert end.peer.startswith("127.0.0.1:")
    assert report.refused == 1 and report.truncated == report.unproven == 0


def test_a_text_frame_reaches_a_plain_client_as_bytes(daemon, session):
    daemon.plan_tunnel(text_frame=True)
    with session.tunnel(8080) as tunnel, connect(tunnel) as conn:
        got = b""
        while len(got) < len("not a noise message"):
            got += conn.recv(100)
        assert got == b"not a noise message"
        conn.sendall(b"ping")
        assert conn.recv(100) == b"ping"


def test_a_refused_connection_is_listed_and_the_tunnel_keeps_serving(daemon, session):
    tunnel = session.tunnel(8081)
    assert client_sees_reset(tunnel)
    daemon.expose(8081, daemon.exposed[8080])
    assert echo_through(tunnel, b"after") == b"after"
    report = tunnel.stop()
    assert report.served == 2 and report.refused == 1
    assert repr(report.ended[0]) == f'ConnectionEnd(peer="{report.ended[0].peer}", kind="refused", code=Some(4000))'
    assert report.ended[0].detail == "nothing listens on guest port 8081"


def test_an_unreachable_daemon_fails_each_connection_with_the_handshake_text(daemon):
    spare = socket.socket()
    spare.bind(("127.0.0.1", 0))
    port = spare.getsockname()[1]
    spare.close()
    session = Session.direct(f"https://127.0.0.1:{port}", "token")
    tunnel = session.tunnel(8080)
    was_reset = client_sees_reset(tunnel)
    (end,) = tunnel.stop().ended
    assert was_reset
    assert end.kind == "failed" and end.code is None
    assert end.detail.startswith("the tunnel handshake to port 8080 failed: ")
    assert end.detail.endswith("to tell a scope mistake (403) from a dead server (502).")


def test_the_agent_token_is_checked_and_never_shown(daemon, echo):
    daemon.expose(8080, echo.port)
    session = Session.direct(daemon.endpoint, "wrong-token")
    tunnel = session.tunnel(8080)
    assert client_sees_reset(tunnel)
    (end,) = tunnel.stop().ended
    assert end.kind == "failed" and "wrong-token" not in end.detail and "wrong-token" not in repr(end)
    assert daemon.tunnels == []


# ---- the listener ----


def test_listen_addresses(session):
    with session.tunnel(8080, bind="[::1]:0") as tunnel:
        assert tunnel.local_address.startswith("[::1]:")
        assert echo_through(tunnel, b"six") == b"six"
    for text in ("localhost:0", "127.0.0.1", "nonsense"):
        with pytest.raises(quorvel.InvalidArgError) as info:
            session.tunnel(8080, bind=text)
        assert str(info.value).startswith(f"{text} is not a local address to listen on, such as 127.0.0.1:0: ")


def test_a_port_in_use_is_refused(session):
    with session.tunnel(8080) as first:
        with pytest.raises(quorvel.InvalidArgError) as info:
            session.tunnel(8080, bind=first.local_address)
    assert str(info.value).startswith(f"could not bind {first.local_address}: ")
    assert str(info.value).endswith("Another process is probably already listening there; pass a different local port.")


def test_guest_port_zero_is_refused(session):
    with pytest.raises(quorvel.InvalidArgError) as info:
        session.tunnel(0)
    assert str(info.value).startswith("guest_port is 0, under the PortNumber minimum of 1")


def test_max_connections(session):
    tunnel = session.tunnel(8080, max_connections=0)
    report = tunnel.stop()
    assert (report.served, report.stopped) == (0, "limit")

    tunnel = session.tunnel(8080, max_connections=2)
    assert echo_through(tunnel, b"one") == b"one"
    assert echo_through(tunnel, b"two") == b"two"
    # The third is never served: it waits in the backlog, or meets a closed
    # listener once the loop has finished; nothing comes back either way.
    try:
        with connect(tunnel) as third:
            third.sendall(b"three")
            third.settimeout(1.0)
            try:
                assert third.recv(10) == b""
            except (socket.timeout, ConnectionError):
                pass
    except ConnectionError:
        pass
    report = tunnel.stop()
    assert (report.served, report.stopped) == (2, "limit")


def test_stop_waits_for_open_connections_and_cuts_them_after_a_timeout(session):
    tunnel = session.tunnel(8080)
    conn = connect(tunnel)
    conn.sendall(b"x")
    assert conn.recv(1) == b"x"
    report = tunnel.stop(timeout=0.5)
    _, was_reset = read_to_end(conn)
    conn.close()
    assert was_reset
    (end,) = report.ended
    assert (end.kind, end.code, end.detail) == ("failed", None, "the connection was cut when its loop stopped")
    assert report.refused == 1
    assert tunnel.stop() == report or repr(tunnel.stop()) == repr(report)


def test_stop_without_timeout_waits_for_the_client(session):
    tunnel = session.tunnel(8080)
    conn = connect(tunnel)
    conn.sendall(b"x")
    assert conn.recv(1) == b"x"
    stopped = threading.Event()
    reports = []

    def stop():
        reports.append(tunnel.stop())
        stopped.set()

    threading.Thread(target=stop, daemon=True).start()
    assert not stopped.wait(0.3)
    assert tunnel.running  # draining
    conn.close()
    assert stopped.wait(10)
    assert reports[0].ended == [] and reports[0].served == 1
    assert not tunnel.running


def test_reports_reprs_and_repeated_stops(session):
    tunnel = session.tunnel(8080)
    assert repr(tunnel) == f'Tunnel(local_address="{tunnel.local_address}", running=true)'
    with pytest.raises(quorvel.InvalidArgError):
        tunnel.stop(timeout=-1)
    assert tunnel.running
    first = tunnel.stop()
    second = tunnel.stop(timeout=1)
    assert repr(first) == repr(second) == (
        'TunnelReport(served=0, refused=0, truncated=0, unproven=0, stopped="stopped")')
    assert repr(tunnel) == f'Tunnel(local_address="{tunnel.local_address}", running=false)'
    for cls in (quorvel.Tunnel, quorvel.TunnelReport, quorvel.ConnectionEnd):
        with pytest.raises(TypeError):
            cls()


def test_a_with_block_stops_the_tunnel_and_keeps_the_exception(session):
    with pytest.raises(KeyError):
        with session.tunnel(8080) as tunnel:
            raise KeyError("inside")
    assert not tunnel.running


def test_the_awaitable_forms(session):
    async def main():
        tunnel = await session.tunnel_async(8080)
        async with tunnel:
            loop = asyncio.get_running_loop()
            got = await loop.run_in_executor(None, echo_through, tunnel, b"async")
            assert got == b"async"
        assert not tunnel.running
        report = await tunnel.stop_async()
        assert report.served == 1
        with pytest.raises(quorvel.InvalidArgError):
            await session.tunnel_async(8080, bind="localhost:0")

    asyncio.run(main())


def test_a_cancelled_stop_still_stops(session):
    tunnel = session.tunnel(8080)
    conn = connect(tunnel)
    # A byte through and back: the tunnel serves the connection, so the stop
    # waits for it rather than finishing before it can be cancelled.
    conn.sendall(b"x")
    assert conn.recv(1) == b"x"

    async def main():
        stopping = asyncio.ensure_future(tunnel.stop_async())
        await asyncio.sleep(0.1)
        stopping.cancel()
        with pytest.raises(asyncio.CancelledError):
            await stopping

    asyncio.run(main())
    conn.close()
    deadline = time.monotonic() + 10
    while tunnel.running and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not tunnel.running


def test_dropping_the_tunnel_stops_it(session):
    tunnel = session.tunnel(8080)
    address = address_of(tunnel.local_address)
    del tunnel
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(address, timeout=1).close()
        except ConnectionError:  # refused, or reset by the listener closing
            return
        time.sleep(0.05)
    pytest.fail("the listener of a dropped tunnel still accepts")


EMFILE_SCRIPT = textwrap.dedent(
    """
    import resource, socket, sys, time
    sys.path.insert(0, sys.argv[3])
    from tunnel_peers import address_of
    import quorvel

    def echo(conn, data):
        conn.sendall(data)
        got = b""
        while len(got) < len(data):
            got += conn.recv(100)
        assert got == data, got

    session = quorvel.Session.direct(sys.argv[1], sys.argv[2])
    tunnel = session.tunnel(8080)
    address = address_of(tunnel.local_address)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    held = []
    try:
        while True:
            held.append(socket.socket())
    except OSError:
        pass
    # One descriptor for the client; none for the tunnel to accept with.
    held.pop().close()
    client = socket.create_connection(address, timeout=10)
    time.sleep(0.5)
    assert tunnel.running
    for h in held:
        h.close()
    echo(client, b"waited")
    client.close()
    with socket.create_connection(address, timeout=10) as again:
        echo(again, b"again")
    report = tunnel.stop(timeout=5)
    print(report.served, report.stopped)
    """
)


def test_running_out_of_descriptors_pauses_the_listener(daemon, session, tmp_path):
    script = tmp_path / "emfile.py"
    script.write_text(EMFILE_SCRIPT)
    done = subprocess.run(
        [sys.executable, str(script), daemon.endpoint, daemon.agent_token, str(Path(__file__).parent)],
        capture_output=True, text=True, timeout=120, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "2 stopped"
