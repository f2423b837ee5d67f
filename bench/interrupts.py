"""Ctrl-C into every blocking form, on a loaded machine.

    PYTHONPATH=build/python:tests:tests/python python3 bench/interrupts.py [--runs N] [--busy N]

SIGINT reaches the process 0, 5, 20, 50 and 300 ms after each blocking call
starts (download_file of a daemon that never answers, run_to_completion,
ExecHandle.wait, iteration over an ExecStream, and leaving a tunnel's or a
port forward's context while a connection is open: tests/python/
interrupt_forms.py), `--runs` times at each moment (default 50), with
`--busy` busy loops running beside it (default 8). For each form and moment:
how many runs raised KeyboardInterrupt within 0.5 s of the signal, how many
raised it later, how many lost it (the call ran to its end, or hung), and
the slowest KeyboardInterrupt. The peers are those of the tests: the fake
guest daemon, an echo service behind it, and the HTTPS app a forward reaches.
"""
from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "bench"))

from common import BusyLoops  # noqa: E402
from fakes.daemon import FakeDaemon  # noqa: E402
from fakes.tls import TestPKI  # noqa: E402

WITHIN = 0.5


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--busy", type=int, default=8)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        pki = TestPKI(Path(tmp) / "pki")
        os.environ["SSL_CERT_FILE"] = str(pki.ca_file)
        import interrupt_forms
        from guest_app import GuestApp
        from tunnel_peers import EchoService

        guest = Path(tmp) / "guest"
        guest.mkdir()
        daemon = FakeDaemon(pki.server_context(), root=guest).start()
        app = GuestApp(pki.server_context())
        echo = EchoService()
        daemon.expose(8080, echo.port)
        per_form = args.runs * len(interrupt_forms.DELAYS_MS)
        print(f"{args.runs} runs at each moment, {args.busy} busy loops beside; "
              f"KeyboardInterrupt within {WITHIN} s / later / lost (returned or hung); slowest")
        try:
            with BusyLoops(args.busy, seconds=len(interrupt_forms.FORMS) * (per_form * 4 + 120)):
                for form in interrupt_forms.FORMS:
                    config = {"form": form, "delays_ms": list(interrupt_forms.DELAYS_MS), "repeats": args.runs,
                              "endpoint": daemon.endpoint, "token": daemon.agent_token, "guest_port": 8080,
                              "app_port": app.port}
                    started = time.monotonic()
                    runs = interrupt_forms.run_child(config, timeout=per_form * 4 + 120)
                    for delay in interrupt_forms.DELAYS_MS:
                        at = [run for run in runs if run["delay_ms"] == delay]
                        latencies = [run["latency"] for run in at if run["outcome"] == "interrupted"]
                        within = sum(1 for latency in latencies if latency <= WITHIN)
                        others = Counter(run["outcome"] for run in at if run["outcome"] != "interrupted")
                        slowest = f"{max(latencies) * 1000:.0f} ms" if latencies else "-"
                        print(f"  {form:<18} {delay:>3} ms: {within}/{len(at)} / {len(latencies) - within} / "
                              f"{sum(others.values())}; slowest {slowest}"
                              + (f"; {dict(others)}" if others else ""))
                    print(f"  ({form}: {time.monotonic() - started:.0f} s)")
        finally:
            echo.close()
            app.close()
            daemon.stop()


if __name__ == "__main__":
    main()
