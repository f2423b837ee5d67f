"""Local AWS peers for quorvel's Python behaviour tests.

Real HTTPS servers on 127.0.0.1 that stand in for the DazodUVe control
plane, S3, STS, the instance metadata service, the container credentials
endpoint (plain HTTP, as the SDKs allow on loopback) and the SSO portal.
See tests/python/conftest.py for the fixtures. In a test::

    def test_retries_a_throttled_listing(aws_env, control_plane):
        control_plane.reply("ListManagedZarizovImages", 429, times=2,
                            json={"message": "slow down"},
                            headers={"x-amzn-ErrorType": "ThrottlingException"})
        control_plane.drop("GetZarizov", "reset")           # one dropped connection
        control_plane.delay("GetZarizov", 2.0, times=None)  # every later one is slow
        vm = control_plane.model.add_vm(state="RUNNING")    # seeded service state
        ...  # call quorvel
        req = control_plane.last("ListManagedZarizovImages")
        assert req.region == "us-east-1" and req.header("content-type") == "application/json"
        assert [r.status for r in control_plane.requests_for("ListManagedZarizovImages")] == [429, 429, 200]

Scripts are keyed by operation name (the route's, e.g. "GetZarizov", or
the STS Action, "PutObject", "PutToken", "GetCredentials",
"GetRoleCredentials"); "*" matches any. Recorded requests keep the raw
target, headers, body, the operation, the path parameters and the
signature check (`RecordedRequest.signature.reason` says what failed).
"""

from .container_creds import ContainerCredentials
from .control_plane import ControlPlane, error_reply
from .credentials import Credential, CredentialStore
from .env import AwsEnv
from .imds import IMDS
from .peers import Peers
from .s3 import S3
from .server import FakeServer, RecordedRequest, Reply, Router, SignedFakeServer
from .service_model import Call, ServiceError, ServiceModel
from .sigcheck import SignatureCheck, sign_headers, verify
from .sso import SSOPortal
from .sts import STS
from .tls import TestPKI

__all__ = [
    "AwsEnv",
    "Call",
    "ContainerCredentials",
    "ControlPlane",
    "Credential",
    "CredentialStore",
    "FakeServer",
    "IMDS",
    "Peers",
    "RecordedRequest",
    "Reply",
    "Router",
    "S3",
    "SSOPortal",
    "STS",
    "ServiceError",
    "ServiceModel",
    "SignatureCheck",
    "SignedFakeServer",
    "TestPKI",
    "error_reply",
    "sign_headers",
    "verify",
]
