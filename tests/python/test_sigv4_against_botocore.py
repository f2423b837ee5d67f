"""The library's SigV4 signer and botocore's compute the same signatures."""
import datetime
from unittest import mock

import pytest
from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

import _quorvel_testhooks as th

WHEN = datetime.datetime(2026, 12, 12, 17, 30, 5)
UNIX = int(WHEN.replace(tzinfo=datetime.timezone.utc).timestamp())

CASES = [
    ("lambda", "GET", "/2025-09-09/dazoduve", b"", None, False),
    ("lambda", "GET", "/2025-09-09/dazoduve?imageIdentifier=arn%3Aaws%3Alambda%3Aus-east-1%3A1%3Aimage%2Fx&nextToken=a%2Bb", b"", None, False),
    ("lambda", "POST", "/2025-09-09/dazoduve/vm-1/suspend", b"{}", "FwoGZXIvYXdzEJr//////////token", False),
    ("lambda", "DELETE", "/2025-09-09/zarizov-images/arn%3Aaws%3Alambda%3Aus-east-1%3A123456789012%3Azarizov-image%2Fdemo", b"", None, False),
    ("sts", "POST", "/", b"Action=GetCallerIdentity&Version=2011-06-15", None, False),
    ("s3", "PUT", "/bucket.with.dots/my%20dir/a//b/", b"PK\x03\x04zip", None, True),
    ("s3", "PUT", "/bucket/key%2Bplus/%C3%A9t%C3%A9", b"", "token", True),
]


@pytest.mark.parametrize("service,method,target,body,token,s3", CASES)
def test_signatures_match_botocore(service, method, target, body, token, s3):
    host = "example.test:8443"
    content_type = {"lambda": "application/json", "sts": "application/x-www-form-urlencoded; charset=utf-8", "s3": "application/zip"}[service]
    ours = th.sigv4_sign(method, target, host, {"content-type": content_type}, body, "AKIDEXAMPLE",
                         "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", token, "us-east-1", service, UNIX, s3)

    request = AWSRequest(method=method, url=f"https://{host}{target}", data=body, headers={"content-type": content_type})
    creds = Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", token)
    auth = (S3SigV4Auth if s3 else SigV4Auth)(creds, service, "us-east-1")
    with mock.patch("botocore.auth.get_current_datetime", return_value=WHEN):
        auth.add_auth(request)

    theirs_sig = request.headers["Authorization"].rsplit("Signature=", 1)[1]
    assert ours["authorization"].rsplit("Signature=", 1)[1] == theirs_sig
    assert ours["x-amz-date"] == request.headers["X-Amz-Date"]
    if token:
        assert ours["x-amz-security-token"] == token
