"""Signing one request: the library's SigV4 signer against botocore's
SigV4Auth on the same request, in one run.

    PYTHONPATH=build/python python3 bench/sigv4.py

Prints microseconds per signing: the signer itself (timed in C++ over many
signings), the signer called from Python (argument conversion included), and
botocore; the ratio signer / botocore has a goal of at most 0.05.
"""
import statistics
import time

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

import _quorvel_testhooks as th

BODY = b'{"imageIdentifier":"arn:aws:lambda:us-east-1:123456789012:zarizov-image/demo"}'
HOST = "lambda.us-east-1.amazonaws.com"
CREDS = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")


def botocore_once():
    request = AWSRequest(method="POST", url=f"https://{HOST}/2025-09-09/dazoduve", data=BODY,
                         headers={"content-type": "application/json"})
    SigV4Auth(CREDS, "lambda", "us-east-1").add_auth(request)


def ours_from_python():
    th.sigv4_sign("POST", "/2025-09-09/dazoduve", HOST, {"content-type": "application/json"}, BODY,
                  "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", None, "us-east-1", "lambda",
                  int(time.time()), False)


def per_call_us(fn, n=5000, batches=5):
    fn()
    times = []
    for _ in range(batches):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        times.append((time.perf_counter() - start) / n * 1e6)
    return statistics.median(times)


def main():
    signer = statistics.median(th.sigv4_sign_loop(20000) for _ in range(5)) / 1000
    from_python = per_call_us(ours_from_python)
    boto = per_call_us(botocore_once, n=2000)
    print(f"signer: {signer:.2f} us, from Python: {from_python:.2f} us, botocore SigV4Auth: {boto:.2f} us")
    print(f"ratio signer/botocore: {signer / boto:.3f}; from Python/botocore: {from_python / boto:.3f}")


if __name__ == "__main__":
    main()
