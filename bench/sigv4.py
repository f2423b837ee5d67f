"""Signing one request: the library's SigV4 signer against botocore's
SigV4Auth on the same request, in one run.

    PYTHONPATH=build/python python3 bench/sigv4.py

The headline times the signer as a caller meets it, called from Python
(argument conversion included), against botocore, the two in turns; it
prints microseconds per signing as min / median / max of the batches and
the ratio of the medians (goal: at most 0.05). The signer alone, timed in
C++ over many signings, follows on its own line.
"""
import sys
import time
from pathlib import Path

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

import _quorvel_testhooks as th

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import interleave, per_call_us, ratio, spread  # noqa: E402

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


def main():
    ours_from_python()
    botocore_once()
    # In turns: a batch of ours from Python, a batch of botocore.
    from_python, boto = interleave(lambda: per_call_us(ours_from_python, 5000),
                                   lambda: per_call_us(botocore_once, 2000), 7)
    signer = [th.sigv4_sign_loop(20000) / 1000 for _ in range(7)]
    print(f"signing one request, us (min / median / max of 7 batches): quorvel called from Python "
          f"{spread(from_python)}   botocore SigV4Auth {spread(boto)}   "
          f"ratio {ratio(from_python, boto):.3f} (goal <= 0.05)")
    print(f"  the signer alone, timed in C++: {spread(signer)} us, ratio to botocore {ratio(signer, boto):.3f}")


if __name__ == "__main__":
    main()
