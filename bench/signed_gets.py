"""1,000 sequential signed GETs over one pooled TLS connection: the library's
control-plane transport against botocore + urllib3 doing the same, in turns,
against the same fast peer (bench/fastpeer.py in a child process, which
answers at once and checks nothing, so the clients are what is timed).

    PYTHONPATH=build/python:tests python3 bench/signed_gets.py

Both clients sign every request with SigV4 and reuse one keep-alive
connection. Each side's 1,000 GETs are timed from Python, around the call;
prints seconds per 1,000 (min / median / max of the rounds) and the ratio of
the medians (goal: at most 0.5).
"""
import os
import sys
import tempfile
from pathlib import Path

import urllib3
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import FastPeerProcess, Stopwatch, interleave, ratio, spread  # noqa: E402

COUNT = 1000
ROUNDS = 5
PATH = "/2025-09-09/managed-zarizov-images"
KEY_ID, SECRET = "AKIDBENCHMARK", "benchmark/secret/key/not/used/anywhere"


def main():
    with tempfile.TemporaryDirectory() as tmp:
        peer = FastPeerProcess(Path(tmp) / "pki")
        try:
            run(peer, tmp)
        finally:
            peer.close()


def run(peer, tmp):
    endpoint = f"https://{peer.endpoint}"
    os.environ.update({"SSL_CERT_FILE": peer.ca, "AWS_ENDPOINT_URL_LAMBDA": endpoint, "AWS_REGION": "us-east-1",
                       "AWS_ACCESS_KEY_ID": KEY_ID, "AWS_SECRET_ACCESS_KEY": SECRET,
                       "AWS_EC2_METADATA_DISABLED": "true", "HOME": tmp})
    import _quorvel_testhooks as th

    def ours():
        with Stopwatch() as watch:
            th.signed_gets("us-east-1", PATH, COUNT)
        return watch.seconds

    pool = urllib3.PoolManager(cert_reqs="CERT_REQUIRED", ca_certs=peer.ca, maxsize=1)
    creds = Credentials(KEY_ID, SECRET)

    def one():
        request = AWSRequest(method="GET", url=endpoint + PATH, headers={"content-type": "application/json"})
        SigV4Auth(creds, "lambda", "us-east-1").add_auth(request)
        reply = pool.request("GET", endpoint + PATH, headers=dict(request.headers.items()))
        assert reply.status == 200, reply.data

    def theirs():
        with Stopwatch() as watch:
            for _ in range(COUNT):
                one()
        return watch.seconds

    th.signed_gets("us-east-1", PATH, 10)  # warm both: connection and credentials
    for _ in range(10):
        one()
    before = peer.accepted()
    a, b = interleave(ours, theirs, ROUNDS)
    opened = peer.accepted() - before - 1  # the count's own connection
    print(f"{COUNT} signed GETs, s (min / median / max of {ROUNDS} rounds, in turns): quorvel {spread(a, '{:.3f}')}   "
          f"botocore + urllib3 {spread(b, '{:.3f}')}   ratio {ratio(a, b):.2f} (goal <= 0.5)   "
          f"new connections over all rounds: {opened}")


if __name__ == "__main__":
    main()
