"""The interpreter's exit while runtime workers and other threads are still
reaching into Python: a program that ends must end cleanly, with no fatal
error and no abort, however its last calls were in flight.

Each program runs in a child process several times: the faults these catch
showed in a fraction of runs (a worker waking an awaitable as the interpreter
finalized; a daemon thread coming back from a blocking call, running
Python code inside one of our calls, or a worker running a Python callable
for one, at that moment; a worker thread ending, and the TLS library's
per-thread cleanup with it, as that library tore itself down)."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import _quorvel_testhooks  # noqa: F401 - the programs below import it in their own processes

RUNS = 12

PROGRAMS = {
    # The last wakeups of a long series of awaits race the loop's shutdown.
    "awaited_in_a_loop": """
        import asyncio
        import _quorvel_testhooks as th

        async def main():
            for _ in range(3000):
                await th.noop_async()

        asyncio.run(main())
    """,
    # Many wakeups in flight at once when the loop ends.
    "awaited_together": """
        import asyncio
        import _quorvel_testhooks as th

        async def main():
            for _ in range(30):
                await asyncio.gather(*(th.noop_async() for _ in range(100)))

        asyncio.run(main())
    """,
    # Daemon threads in blocking calls when the main thread ends.
    "daemon_threads_blocking": """
        import threading, time
        import _quorvel_testhooks as th

        def spin():
            while True:
                th.sleep(0.0)

        for _ in range(4):
            threading.Thread(target=spin, daemon=True).start()
        time.sleep(0.2)
    """,
    # Workers running Python callables for daemon threads when the main thread ends.
    "daemon_threads_calling_back": """
        import threading, time
        import _quorvel_testhooks as th

        def spin():
            try:
                while True:
                    th.call_on_worker(lambda: None)
            except Exception:  # refused once the interpreter exits
                pass

        for _ in range(4):
            threading.Thread(target=spin, daemon=True).start()
        time.sleep(0.2)
    """,
    # Daemon threads inside our calls running Python code (an argument's
    # conversion) that gives up the lock and takes it back: the interpreter
    # ends such a thread there, in the middle of our call.
    "daemon_threads_running_python_inside_a_call": """
        import threading, time
        import _quorvel_testhooks as th

        class Seconds:
            def __float__(self):
                time.sleep(0.0005)
                return 0.0

        def spin():
            while True:
                th.sleep(Seconds())

        for _ in range(4):
            threading.Thread(target=spin, daemon=True).start()
        time.sleep(0.2)
    """,
    # Workers that used the TLS library (its per-thread state) when the main
    # thread ends, the library tearing down in its own exit handler.
    "workers_used_the_tls_library": """
        import asyncio
        import _quorvel_testhooks as th

        async def main():
            for _ in range(5):
                await asyncio.gather(*(th.sha256_on_worker_async("x") for _ in range(200)))

        asyncio.run(main())
    """,
    # An exit handler registered before the module still makes blocking calls.
    "blocking_call_in_a_later_exit_handler": """
        import atexit
        atexit.register(lambda: print("slept", th.sleep(0.0)))
        import _quorvel_testhooks as th
    """,
}


# Programs whose fault shows in fewer runs get more of them.
MORE_RUNS = {"workers_used_the_tls_library": 200}


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_the_program_exits_cleanly(name):
    code = textwrap.dedent(PROGRAMS[name])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    runs = MORE_RUNS.get(name, RUNS)

    def run(_):
        child = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
        return child.returncode, child.stderr, child.stdout

    with ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(run, range(runs)))
    failed = [(n + 1, status, err) for n, (status, err, _) in enumerate(outcomes) if (status, err) != (0, "")]
    assert failed == [], f"{len(failed)} of {runs} runs failed"
    if name == "blocking_call_in_a_later_exit_handler":
        assert {out for _, _, out in outcomes} == {"slept 0.0\n"}
