"""1,000 sequential signed GETs over one pooled TLS connection to the local
fake control plane: the library's transport against botocore + urllib3
doing the same, in one run.

    PYTHONPATH=build/python:tests python3 bench/signed_gets.py

Both clients sign every request with SigV4 and reuse one keep-alive
connection; the server is the same. Prints seconds for each and the ratio
(goal: at most 0.5).
"""
import os
import sys
import tempfile
import time
from pathlib import Path

import urllib3
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from fakes.peers import Peers  # noqa: E402
from fakes.tls import TestPKI  # noqa: E402

import _quorvel_testhooks as th  # noqa: E402

COUNT = 1000
PATH = "/2025-09-09/managed-zarizov-images"


def main():
    with tempfile.TemporaryDirectory() as tmp:
        pki = TestPKI(Path(tmp))
        os.environ["SSL_CERT_FILE"] = str(pki.ca_file)
        with Peers(pki) as peers:
            run(peers, tmp)


def run(peers, tmp):
    env = peers.endpoint_env()
    os.environ.update(env)
    key = peers.store.default
    os.environ.update(key.env())
    os.environ["AWS_REGION"] = "us-east-1"
    os.environ["AWS_EC2_METADATA_DISABLED"] = "true"
    os.environ["HOME"] = tmp
    ca = os.environ["SSL_CERT_FILE"]
    endpoint = os.environ["AWS_ENDPOINT_URL_LAMBDA"]

    th.signed_gets("us-east-1", PATH, 10)  # warm: connection and credentials
    ours = th.signed_gets("us-east-1", PATH, COUNT)

    pool = urllib3.PoolManager(cert_reqs="CERT_REQUIRED", ca_certs=ca, maxsize=1)
    creds = key.botocore()

    def one():
        request = AWSRequest(method="GET", url=endpoint + PATH, headers={"content-type": "application/json"})
        SigV4Auth(creds, "lambda", "us-east-1").add_auth(request)
        reply = pool.request("GET", endpoint + PATH, headers=dict(request.headers.items()))
        assert reply.status == 200, reply.data

    for _ in range(10):
        one()
    start = time.perf_counter()
    for _ in range(COUNT):
        one()
    theirs = time.perf_counter() - start
    print(f"{COUNT} signed GETs: quorvel {ours:.3f} s, botocore + urllib3 {theirs:.3f} s, ratio {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
