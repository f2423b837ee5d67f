"""Local AWS peers for quorvel's Python behaviour tests.

Real HTTPS servers on 127.0.0.1 that stand in for the DazodUVe control
plane, S3, STS, the instance metadata service, the container credentials
endpoint and the SSO portal. See tests/python/conftest.py for the fixtures.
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
