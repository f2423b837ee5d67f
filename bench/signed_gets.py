"""1,000 sequential signed GETs over one pooled TLS connection, each one call
from Python: the library's `ControlPlane.list_images()` against botocore +
urllib3 doing the same, in turns, against the same fast peer
(bench/fastpeer.py in a child process, which answers every GET at once with
an empty page and checks nothing, so the clients are what is timed).

    PYTHONPATH=build/python:tests python3 bench/signed_gets.py

Both clients sign every request with SigV4, reuse one keep-alive
connection, and turn the reply into Python objects: ours the list the call
returns, botocore's side the JSON's items. Each GET is one call from Python,
so both sides pay the crossing from Python and back per request. Each side's
1,000 GETs are timed from Python around the loop; prints seconds per 1,000
(min / median / max of the rounds), the ratio of the medians (goal: at most
0.5), and the machine's load average.
"""
import json
import os
import sys
import tempfile
from pathlib import Path

import urllib3
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import FastPeerProcess, Stopwatch, interleave, load, ratio, spread  # noqa: E402

COUNT = 1000
ROUNDS = 5
PATH = "/2025-09-09/zarizov-images"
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
    import quorvel

    plane = quorvel.ControlPlane(quorvel.Region.us_east_1())

    def ours():
        with Stopwatch() as watch:
            for _ in range(COUNT):
                assert plane.list_images() == []
        return watch.seconds

    pool = urllib3.PoolManager(cert_reqs="CERT_REQUIRED", ca_certs=peer.ca, maxsize=1)
    creds = Credentials(KEY_ID, SECRET)

    def one():
        request = AWSRequest(method="GET", url=endpoint + PATH, headers={"content-type": "application/json"})
        SigV4Auth(creds, "lambda", "us-east-1").add_auth(request)
        reply = pool.request("GET", endpoint + PATH, headers=dict(request.headers.items()))
        assert reply.status == 200, reply.data
        assert json.loads(reply.data)["items"] == []

    def theirs():
        with Stopwatch() as watch:
            for _ in range(COUNT):
                one()
        return watch.seconds

    for _ in range(10):  # warm both: connection and credentials
        plane.list_images()
        one()
    before = peer.accepted()
    print(f"load average before: {load()}")
    a, b = interleave(ours, theirs, ROUNDS)
    opened = peer.accepted() - before - 1  # the count's own connection
    print(f"{COUNT} signed GETs, one call from Python each, s (min / median / max of {ROUNDS} rounds, in turns): "
          f"quorvel {spread(a, '{:.3f}')}   botocore + urllib3 {spread(b, '{:.3f}')}   ratio {ratio(a, b):.2f} "
          f"(goal <= 0.5)   new connections over all rounds: {opened}")
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
