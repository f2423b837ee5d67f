"""Ctrl-C at a chosen moment into each blocking form, in a process of its own
(a signal goes to the whole process). For each run a thread sends this
process SIGINT the given number of milliseconds after the blocking call
starts; the call must end in KeyboardInterrupt.

    python interrupt_forms.py '{"form": ..., "delays_ms": [...], "repeats": N, ...}'

Forms (and what each needs from the parent):
  download           download_file of a daemon that never answers (nothing)
  run_to_completion  run_to_completion("sleep 3") (endpoint, token)
  wait               run(["sleep", "3"]).wait() (endpoint, token)
  stream             iteration over run(["sleep", "3"]).stream() (endpoint, token)
  tunnel_exit        leaving a tunnel's context while a connection is open
                     (endpoint, token, guest_port: the daemon exposes an echo service)
  forward_exit       leaving a port forward's context while a WebSocket is open
                     (app_port: the HTTPS app in the "VM")

`run_child` runs one such process for a test or a benchmark. Each run
prints one JSON line: form, delay_ms, outcome ("interrupted",
"returned", "late": the KeyboardInterrupt came only after the call had
returned, or the error the call raised instead) and latency, the seconds from
the signal to the KeyboardInterrupt. A form whose call would otherwise wait
forever ends by itself some seconds later (the connection it waits for is
closed), so a lost signal shows as "returned", not as a hang; only
`download` can hang, and its parent kills it.
"""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import quorvel

from forward_client import port_of, upgrade_to_websocket
from tunnel_peers import address_of

FORMS = ("download", "run_to_completion", "wait", "stream", "tunnel_exit", "forward_exit")
DELAYS_MS = (0, 5, 20, 50, 300)

# How long a context exit whose signal was lost waits before its open
# connection is closed for it, ending the call normally.
GIVE_UP_AFTER = 3.0


class Interrupter(threading.Thread):
    """Sends this process SIGINT `delay` seconds after start()."""

    def __init__(self, delay: float) -> None:
        super().__init__(daemon=True)
        self.delay = delay
        self.signalled = None

    def run(self) -> None:
        if self.delay > 0:
            time.sleep(self.delay)
        self.signalled = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)


class Form:
    """One blocking call, with what it needs set up before and taken down after."""

    def prepare(self) -> None:
        pass

    def block(self) -> None:
        raise NotImplementedError

    def clean_up(self) -> None:
        pass


class Download(Form):
    def __init__(self, config) -> None:
        # Takes connections into its backlog and never answers one.
        self.silent = socket.create_server(("127.0.0.1", 0), backlog=512)
        self.session = quorvel.Session.direct(f"127.0.0.1:{self.silent.getsockname()[1]}", "the-agent-token")

    def block(self) -> None:
        self.session.download_file("/x")


class Exec(Form):
    def __init__(self, config) -> None:
        self.session = quorvel.Session.direct(config["endpoint"], config["token"])
        self.kind = config["form"]

    def block(self) -> None:
        if self.kind == "run_to_completion":
            self.session.run_to_completion("sleep 3", shell=True)
        elif self.kind == "wait":
            self.session.run(["sleep", "3"]).wait(timeout=60)
        else:
            for _ in self.session.run(["sleep", "3"]).stream():
                pass


class ContextExit(Form):
    """Leaving a tunnel's or a forward's context waits for its open
    connections: one is held open."""

    def __init__(self, config) -> None:
        self.config = config
        if config["form"] == "tunnel_exit":
            self.session = quorvel.Session.direct(config["endpoint"], config["token"])
        else:  # a direct session's forward reaches the app on the endpoint's host
            self.session = quorvel.Session.direct("127.0.0.1:1", "the-agent-token")
        self.closer = None

    def prepare(self) -> None:
        if self.config["form"] == "tunnel_exit":
            self.context = self.session.tunnel(self.config["guest_port"]).__enter__()
            self.conn = socket.create_connection(address_of(self.context.local_address), timeout=30)
            self.conn.sendall(b"x")
            assert self.conn.recv(1) == b"x"
        else:
            self.context = self.session.port_forward(self.config["app_port"]).__enter__()
            self.conn = socket.create_connection(address_of(self.context.local_address), timeout=30)
            upgrade_to_websocket(self.conn, port_of(self.context))
        self.closer = threading.Timer(GIVE_UP_AFTER, self.close, (self.conn,))
        self.closer.start()

    @staticmethod
    def close(conn: socket.socket) -> None:
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()

    def block(self) -> None:
        self.context.__exit__(None, None, None)

    def clean_up(self) -> None:
        # The closer is done with this run's connection before the next run
        # makes its own.
        self.closer.cancel()
        self.closer.join()
        self.close(self.conn)
        self.context.stop(timeout=5)


def form_for(config) -> Form:
    kind = config["form"]
    if kind == "download":
        return Download(config)
    if kind in ("run_to_completion", "wait", "stream"):
        return Exec(config)
    if kind in ("tunnel_exit", "forward_exit"):
        return ContextExit(config)
    raise SystemExit(f"unknown form {kind!r}")


def one_run(form: Form, delay_ms: float) -> dict:
    form.prepare()
    interrupter = Interrupter(delay_ms / 1000)
    outcome, latency = None, None
    try:
        try:
            interrupter.start()
            form.block()
            outcome = "returned"
        except KeyboardInterrupt:
            outcome, latency = "interrupted", time.monotonic() - interrupter.signalled
        except Exception as error:  # noqa: BLE001 - reported, not hidden
            outcome = f"{type(error).__name__}: {error}"
        interrupter.join()
    except KeyboardInterrupt:
        outcome = "late"
    form.clean_up()
    return {"delay_ms": delay_ms, "outcome": outcome, "latency": latency}


def run_child(config: dict, timeout: float) -> list:
    """Runs `config` in a child process; its runs, in order, and one run with
    the outcome "hung" for each it had not finished when `timeout` seconds
    had passed (the child is then killed)."""
    here = Path(__file__).resolve().parent
    path = [os.path.dirname(quorvel.__file__), str(here), str(here.parent)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    try:
        done = subprocess.run([sys.executable, __file__, json.dumps(config)], env=env, capture_output=True,
                              text=True, timeout=timeout)
        out, err, code = done.stdout, done.stderr, done.returncode
    except subprocess.TimeoutExpired as expired:
        out, err, code = expired.stdout or "", expired.stderr or "", None
        out, err = (t.decode() if isinstance(t, bytes) else t for t in (out, err))
    runs = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    expected = config["repeats"] * len(config["delays_ms"])
    if code not in (0, None):
        raise AssertionError(f"the child failed ({code}):\n{err}")
    for i in range(len(runs), expected):
        delay = config["delays_ms"][i % len(config["delays_ms"])]
        runs.append({"form": config["form"], "delay_ms": delay, "outcome": "hung", "latency": None})
    return runs


def main() -> None:
    # The handler is set here rather than taken from the parent: a parent that
    # ignores SIGINT (a background job) hands that on, and Python then keeps it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    config = json.loads(sys.argv[1])
    form = form_for(config)
    for _ in range(config["repeats"]):
        for delay_ms in config["delays_ms"]:
            run = one_run(form, delay_ms)
            run["form"] = config["form"]
            print(json.dumps(run), flush=True)


if __name__ == "__main__":
    main()
