"""Minting one Bedrock bearer token: the library's
mint_bedrock_token_with_credentials against botocore's SigV4QueryAuth presign
of the same request plus base64 and the key prefix, in one run.

    PYTHONPATH=build/python python3 bench/bedrock_token.py

The headline times a mint as a caller meets it, called from Python (argument
conversion and the BearerToken object included), against botocore, the two
in turns; it prints microseconds per token as min / median / max of the
batches and the ratio of the medians (goal: at most 0.05). The minting step
alone, timed in C++ over many tokens, follows on its own line.
"""
import base64
import sys
import time
from pathlib import Path

from botocore.auth import SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

import _quorvel_testhooks as th
import quorvel

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import interleave, per_call_us, ratio, spread  # noqa: E402

KEY, SECRET = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
CREDS = Credentials(KEY, SECRET)
REGION = quorvel.Region.us_east_1()
EXPIRES = time.time() + 86400


def botocore_once():
    request = AWSRequest(method="POST", url="https://bedrock.amazonaws.com/?Action=CallWithBearerToken",
                         headers={"host": "bedrock.amazonaws.com"})
    SigV4QueryAuth(CREDS, "bedrock", "us-east-1", expires=43200).add_auth(request)
    address = request.url[len("https://"):] + "&Version=1"
    return "bedrock-api-key-" + base64.b64encode(address.encode()).decode()


def ours_from_python():
    return quorvel.mint_bedrock_token_with_credentials(REGION, access_key_id=KEY, secret_access_key=SECRET,
                                                       credentials_expires_at=EXPIRES)


def main():
    assert len(ours_from_python().expose()) == len(botocore_once())
    from_python, boto = interleave(lambda: per_call_us(ours_from_python, 5000),
                                   lambda: per_call_us(botocore_once, 2000), 7)
    minting = [th.bedrock_token_loop(20000) / 1000 for _ in range(7)]
    print(f"minting one Bedrock bearer token, us (min / median / max of 7 batches): quorvel called from Python "
          f"{spread(from_python)}   botocore SigV4QueryAuth + base64 + prefix {spread(boto)}   "
          f"ratio {ratio(from_python, boto):.3f} (goal <= 0.05)")
    print(f"  the minting step alone, timed in C++: {spread(minting)} us, ratio to botocore {ratio(minting, boto):.3f}")


if __name__ == "__main__":
    main()
