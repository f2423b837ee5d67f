"""Fake container credentials endpoint (ECS task role / EKS pod identity).

Plain HTTP on 127.0.0.1, reached through AWS_CONTAINER_CREDENTIALS_FULL_URI
(`url_for_path` gives one). ``GET <path>`` answers the credentials JSON. When
``authorization`` is set, the request's Authorization header must equal it
(the SDKs send AWS_CONTAINER_AUTHORIZATION_TOKEN or the contents of
AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE there); otherwise it answers 401.
"""

from __future__ import annotations

import threading
from typing import Optional

from .credentials import DEFAULT_ACCOUNT, Credential, ServesRoleCredential, iso8601
from .server import FakeServer, RecordedRequest, Reply

CREDENTIALS_PATH = "/v2/credentials/quorvel-test-task"


class ContainerCredentials(ServesRoleCredential, FakeServer):
    name = "container-credentials"
    source = "container"
    session_name = "quorvel-test-task"
    user_id = "AROAQUORVELTASK:quorvel-test-task"
    default_content_type = "application/json"

    def __init__(self, store, **kwargs) -> None:
        kwargs.setdefault("tls_context", None)
        super().__init__(store, **kwargs)
        self._state_lock = threading.Lock()
        self.reset_state()

    def reset_state(self) -> None:
        with self._state_lock:
            self.path = CREDENTIALS_PATH
            self.authorization: Optional[str] = None
            self.account = DEFAULT_ACCOUNT
            self.role_name = "quorvel-task-role"
            self.credential_lifetime = 6 * 3600.0
            self.credential: Optional[Credential] = None

    def reset(self) -> None:
        super().reset()
        self.reset_state()

    @property
    def full_uri(self) -> str:
        return self.url + self.path

    def operations(self) -> list:
        return ["GetCredentials"]

    def route(self, request: RecordedRequest):
        if request.method == "GET" and request.path == self.path:
            return "GetCredentials", {}
        return None, {}

    def authenticate(self, request: RecordedRequest) -> Optional[Reply]:
        if self.authorization is not None and request.header("Authorization") != self.authorization:
            return Reply(401, {"code": "AccessDeniedException", "message": "Authorization token is invalid"})
        return None

    def unknown_route(self, request: RecordedRequest) -> Reply:
        return Reply(404, {"code": "NotFound", "message": f"no credentials at {request.path}"})

    def handle(self, request: RecordedRequest) -> Reply:
        cred = self.current_credential()
        request.extra["served"] = cred
        return Reply(
            200,
            {
                "AccessKeyId": cred.access_key_id,
                "SecretAccessKey": cred.secret_access_key,
                "Token": cred.session_token,
                "Expiration": iso8601(cred.expiration),
                "RoleArn": f"arn:aws:iam::{self.account}:role/{self.role_name}",
                "AccountId": cred.account,
            },
        )
