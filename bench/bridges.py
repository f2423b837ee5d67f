"""Round trips through the blocking and awaitable bridges against the
standard library's thread hand-offs, side by side in one run.

    PYTHONPATH=build/python python3 bench/bridges.py

Both sides of a row run the same body: either a no-op written in C (ours a
task that returns at once, theirs `NoneType`, a C callable that returns None)
or the same Python callable, which both sides call on a thread of their
pool. The batches of the two sides alternate, so a change in the machine's
load meets both. Each line gives microseconds per round trip as min / median
/ max over the batches, and the ratio of the medians quorvel / standard
library (goal: at most 0.5); the machine's load average closes the run.
"""
import asyncio
import concurrent.futures
import sys
from pathlib import Path

import _quorvel_testhooks as th

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import Stopwatch, interleave, load, per_call_us, ratio, spread  # noqa: E402

BATCHES = 9
CALLS = 2000

c_noop = type(None)  # a callable implemented in C that does nothing


def py_noop():
    return None


def interleaved(ours, theirs):
    ours(), theirs()  # warm up: builds the runtime and the pool
    return interleave(lambda: per_call_us(ours, CALLS), lambda: per_call_us(theirs, CALLS), BATCHES)


def blocking_rows():
    pool = concurrent.futures.ThreadPoolExecutor()
    try:
        yield ("blocking bridge, C no-op: th.noop() vs pool.submit(NoneType).result()",
               *interleaved(th.noop, lambda: pool.submit(c_noop).result()))
        yield ("blocking bridge, Python callable: th.call_on_worker(f) vs pool.submit(f).result()",
               *interleaved(lambda: th.call_on_worker(py_noop), lambda: pool.submit(py_noop).result()))
    finally:
        pool.shutdown()


def awaitable_rows():
    async def batch(make, n=CALLS):
        with Stopwatch() as watch:
            for _ in range(n):
                await make()
        return watch.seconds / n * 1e6

    # One event loop for every batch of a row, so the standard library's
    # default executor and its threads outlive the batches as our pool does.
    def run_row(ours, theirs):
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(ours())  # warm up: builds the runtime and the executor
            loop.run_until_complete(theirs())
            return interleave(lambda: loop.run_until_complete(batch(ours)),
                              lambda: loop.run_until_complete(batch(theirs)), BATCHES)
        finally:
            loop.run_until_complete(loop.shutdown_default_executor())
            loop.close()

    yield ("awaitable bridge, C no-op: await th.noop_async() vs await asyncio.to_thread(NoneType)",
           *run_row(th.noop_async, lambda: asyncio.to_thread(c_noop)))
    yield ("awaitable bridge, Python callable: await th.call_on_worker_async(f) vs await asyncio.to_thread(f)",
           *run_row(lambda: th.call_on_worker_async(py_noop), lambda: asyncio.to_thread(py_noop)))


def main():
    print(f"load average before: {load()}")
    for name, ours, theirs in [*blocking_rows(), *awaitable_rows()]:
        print(f"{name}\n  quorvel {spread(ours, '{:.1f}')} us   stdlib {spread(theirs, '{:.1f}')} us   "
              f"ratio {ratio(ours, theirs):.2f}")
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
