"""Round trips through the blocking and awaitable bridges against the
standard library's thread hand-offs, side by side in one run.

    PYTHONPATH=build/python python3 bench/bridges.py

Each line gives microseconds per round trip (median of several batches) and
the ratio quorvel / standard library (goal: at most 0.5).
"""
import asyncio
import concurrent.futures
import statistics
import time

import _quorvel_testhooks as th


def per_call(fn, n):
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n * 1e6


def median_of(fn, n=2000, batches=7):
    fn()  # warm up: builds the runtime or the pool
    return statistics.median(per_call(fn, n) for _ in range(batches))


def blocking():
    pool = concurrent.futures.ThreadPoolExecutor()
    f = lambda: None  # noqa: E731
    ours = median_of(th.noop)
    theirs = median_of(lambda: pool.submit(f).result())
    pool.shutdown()
    return ours, theirs


def awaitable():
    f = lambda: None  # noqa: E731

    async def loop_of(make, n):
        start = time.perf_counter()
        for _ in range(n):
            await make()
        return (time.perf_counter() - start) / n * 1e6

    async def main():
        await th.noop_async()
        await asyncio.to_thread(f)
        ours, theirs = [], []
        for _ in range(7):
            ours.append(await loop_of(th.noop_async, 2000))
            theirs.append(await loop_of(lambda: asyncio.to_thread(f), 2000))
        return statistics.median(ours), statistics.median(theirs)

    return asyncio.run(main())


def main():
    rows = [("blocking bridge vs ThreadPoolExecutor().submit(f).result()", *blocking()),
            ("awaitable bridge vs await asyncio.to_thread(f)", *awaitable())]
    for name, ours, theirs in rows:
        print(f"{name}: quorvel {ours:.1f} us, stdlib {theirs:.1f} us, ratio {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
