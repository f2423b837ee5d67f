"""Daemon provisioning over loopback TLS, against standard tools doing the
same work, in turns.

    PYTHONPATH=build/python:tests python3 bench/provision.py

A fake code host (tests/fakes/release.py, in a child process) serves a
64 MiB release: the asset and its bundle, each through a 302 to a second
origin. Fresh: a provisioning into an empty state directory (download,
attestation check, install with fsync and rename, record) against `curl -L`
of the asset and the bundle plus `openssl dgst -sha256` of the asset (goal:
at most 1.5x). Cached: a provisioning that finds the entry, reads the binary
and checks its digest, against `openssl dgst -sha256` of the cached file,
its process start included (goal: at most 1.0x). OpenSSL's digest is the
peer because coreutils' `sha256sum` runs at a fraction of its speed on
processors with SHA instructions. The test signing instance signs the
release and the test hooks' trust seam checks it. Prints seconds, min /
median / max of the rounds, the ratio of the medians, and the machine's
load average.
"""
import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import Stopwatch, interleave, load, ratio, spread  # noqa: E402

ROUNDS = 5
CACHED_ROUNDS = 21
DIGEST = ["openssl", "dgst", "-sha256"]
SIZE = 64 * 1024 * 1024
TAG = "v1.1.1"

PEER = r"""
import json, sys
from pathlib import Path
sys.path.insert(0, sys.argv[1])
from fakes.release import FakeRelease
from fakes.sigstore import SigningInstance, synthetic_rozovu
from fakes.tls import TestPKI
pki = TestPKI(Path(sys.argv[2]))
signer = SigningInstance()
data = synthetic_rozovu(int(sys.argv[3]))
with FakeRelease(pki.server_context()) as release:
    release.store.publish("v1.1.1", {"rozovu": data, "rozovu.sigstore.json": signer.bundle(data, "v1.1.1")})
    print(json.dumps({**release.env(), "ca": str(pki.ca_file), "root": signer.trusted_root()}), flush=True)
    sys.stdin.read()
"""


def main():
    tests = Path(__file__).resolve().parents[1] / "tests"
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        peer = subprocess.Popen([sys.executable, "-c", PEER, str(tests), str(tmp / "pki"), str(SIZE)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            run(json.loads(peer.stdout.readline()), tmp)
        finally:
            peer.stdin.close()
            peer.wait(30)


def run(info, tmp):
    import os

    os.environ.update({"SSL_CERT_FILE": info["ca"], "QUORVEL_CODE_HOST_URL": info["QUORVEL_CODE_HOST_URL"],
                       "QUORVEL_CODE_HOST_API_URL": info["QUORVEL_CODE_HOST_API_URL"]})
    for name in ("GITHUB_TOKEN", "QUORVEL_RELEASE_DIR", "QUORVEL_ROZOVU"):
        os.environ.pop(name, None)
    import _quorvel_testhooks as th

    web = info["QUORVEL_CODE_HOST_URL"]
    base = f"{web}quorvel/quorvel/releases/download/{TAG}/"
    counter = [0]

    def provision(state):
        return th.provision_with_trust(info["root"], "https://github.com", "https://token.actions.githubusercontent.com",
                                       state_dir=state)

    def ours_fresh():
        counter[0] += 1
        state = tmp / f"state-{counter[0]}"
        with Stopwatch() as watch:
            got = provision(state)
        assert got["source"] == "fetched" and got["size"] == str(SIZE), got
        shutil.rmtree(state)
        return watch.seconds

    def theirs_fresh():
        out = tmp / "curl"
        out.mkdir(exist_ok=True)
        with Stopwatch() as watch:
            subprocess.run(["curl", "-sSfL", "--cacert", info["ca"], "-o", str(out / "rozovu"), base + "rozovu",
                            "-o", str(out / "rozovu.sigstore.json"), base + "rozovu.sigstore.json"], check=True)
            subprocess.run([*DIGEST, str(out / "rozovu")], check=True, stdout=subprocess.DEVNULL)
        shutil.rmtree(out)
        return watch.seconds

    cached_state = tmp / "cached"
    provision(cached_state)
    cached_file = cached_state / "rozovu" / TAG / "rozovu"

    def ours_cached():
        with Stopwatch() as watch:
            got = provision(cached_state)
        assert got["source"] == "cache", got
        return watch.seconds

    def theirs_cached():
        with Stopwatch() as watch:
            subprocess.run([*DIGEST, str(cached_file)], check=True, stdout=subprocess.DEVNULL)
        return watch.seconds

    print(f"load average before: {load()}")
    a, b = interleave(ours_fresh, theirs_fresh, ROUNDS, warm_up=True)
    print(f"fresh 64 MiB provisioning, s (min / median / max of {ROUNDS} rounds, in turns): quorvel {spread(a, '{:.3f}')}   "
          f"curl + openssl dgst {spread(b, '{:.3f}')}   ratio {ratio(a, b):.2f} (goal <= 1.5)")
    c, d = interleave(ours_cached, theirs_cached, CACHED_ROUNDS, warm_up=True)
    print(f"cached 64 MiB provisioning, s (min / median / max of {CACHED_ROUNDS} rounds, in turns): "
          f"quorvel {spread(c, '{:.3f}')}   openssl dgst -sha256 {spread(d, '{:.3f}')}   ratio {ratio(c, d):.2f} "
          f"(goal <= 1.0)")
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
