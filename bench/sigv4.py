"""Signing one request: the library's SigV4 signer against botocore's
SigV4Auth on the same request, in one run.

    PYTHONPATH=build/python python3 bench/sigv4.py

The headline times the signer as a caller meets it, called from Python
(argument conversion and the result's dict included), against botocore, the
two in turns; it prints microseconds per signing as min / median / max of the
batches and the ratio of the medians (goal: at most 0.05). The signer alone,
timed in C++ over many signings in the same turns as the calls from Python
(the same work a call hands it: views of the texts, an output kept warm),
follows on its own line, with the gap between the two medians: what a call
from Python adds (goal: at most 0.3 us).
Both sides sign the same request at a time read once per batch: the clock
read, the headers' dict and the loop around the calls are the caller's, on
neither side.
"""
import statistics
import sys
import time
from pathlib import Path

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

import _quorvel_testhooks as th

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import Stopwatch, interleave, load, per_call_us, ratio, spread  # noqa: E402

BODY = b'{"imageIdentifier":"arn:aws:lambda:us-east-1:123456789012:zarizov-image/demo"}'
HOST = "lambda.us-east-1.amazonaws.com"
CREDS = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")


def botocore_once():
    request = AWSRequest(method="POST", url=f"https://{HOST}/2025-09-09/dazoduve", data=BODY,
                         headers={"content-type": "application/json"})
    SigV4Auth(CREDS, "lambda", "us-east-1").add_auth(request)


def ours_from_python(n):
    """Microseconds per signing over n calls in a row, the arguments made once
    as a caller holding a request has them."""
    sign = th.sigv4_sign
    headers = {"content-type": "application/json"}
    body = BODY
    now = int(time.time())
    with Stopwatch() as watch:
        for _ in range(n):
            sign("POST", "/2025-09-09/dazoduve", "lambda.us-east-1.amazonaws.com", headers, body, "AKIDEXAMPLE",
                 "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", None, "us-east-1", "lambda", now, False)
    return watch.seconds / n * 1e6


def main():
    ours_from_python(1)
    botocore_once()
    th.sigv4_sign_loop(1)
    # In turns: a batch of ours from Python with a batch of the signer alone
    # (the two in alternating order), then a batch of botocore; so the gap
    # between the first two compares batches that met the same machine.
    turn = []

    def ours():
        turn.append(None)
        if len(turn) % 2:
            return ours_from_python(5000), th.sigv4_sign_loop(20000) / 1000
        signer_alone = th.sigv4_sign_loop(20000) / 1000
        return ours_from_python(5000), signer_alone

    both, boto = interleave(ours, lambda: per_call_us(botocore_once, 2000), 7)
    from_python = [p for p, _ in both]
    signer = [s for _, s in both]
    gap = statistics.median(from_python) - statistics.median(signer)
    print(f"signing one request, us (min / median / max of 7 batches): quorvel called from Python "
          f"{spread(from_python)}   botocore SigV4Auth {spread(boto)}   "
          f"ratio {ratio(from_python, boto):.3f} (goal <= 0.05)")
    print(f"  the signer alone, timed in C++: {spread(signer)} us, ratio to botocore {ratio(signer, boto):.3f}; "
          f"a call from Python adds {gap:.2f} us (goal <= 0.3)")
    print(f"  load average: {load()}")


if __name__ == "__main__":
    main()
