"""The process environment a test runs the library in.

`AwsEnv.apply` removes every AWS_* variable inherited from the developer's
shell, points HOME at an empty temporary directory (so there is no
~/.aws), trusts only the test CA (SSL_CERT_FILE, and an empty SSL_CERT_DIR),
sends every service to its local peer (AWS_ENDPOINT_URL_*), disables IMDS,
and hands the library the default static test key. The ``use_*`` methods
switch the credential source for tests of the credential chain; each one
removes the static key variables first so the chain has to find the new
source.

All changes go through pytest's monkeypatch and are undone after the test.
"""

from __future__ import annotations

import datetime as _dt
import hashlib
import json
import os
from pathlib import Path
from typing import Optional

from .credentials import DEFAULT_ACCOUNT, Credential, iso8601, utcnow
from .peers import Peers

DEFAULT_REGION = "us-east-1"
STATIC_KEY_VARS = ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN")
SSO_START_URL = "https://quorvel-test.awsapps.com/start"


class AwsEnv:
    def __init__(self, peers: Peers, monkeypatch, home: Path) -> None:
        self.peers = peers
        self.mp = monkeypatch
        self.home = Path(home)
        self.region = DEFAULT_REGION
        self.key: Optional[Credential] = peers.store.default

    # -- shortcuts ---------------------------------------------------------

    @property
    def store(self):
        return self.peers.store

    @property
    def control_plane(self):
        return self.peers.control_plane

    @property
    def model(self):
        return self.peers.control_plane.model

    @property
    def ca_file(self) -> Path:
        return self.peers.pki.ca_file

    @property
    def aws_dir(self) -> Path:
        return self.home / ".aws"

    # -- baseline ----------------------------------------------------------

    def apply(self) -> "AwsEnv":
        for name in list(os.environ):
            if name.startswith("AWS_"):
                self.mp.delenv(name)
        self.mp.delenv("QUORVEL_STATE_DIR", raising=False)
        self.home.mkdir(parents=True, exist_ok=True)
        empty_certs = self.home.parent / (self.home.name + "-empty-cert-dir")
        empty_certs.mkdir(exist_ok=True)
        self.mp.setenv("HOME", str(self.home))
        self.mp.setenv("SSL_CERT_FILE", str(self.ca_file))
        self.mp.setenv("SSL_CERT_DIR", str(empty_certs))
        self.mp.setenv("AWS_CA_BUNDLE", str(self.ca_file))
        for name, value in self.peers.endpoint_env().items():
            self.mp.setenv(name, value)
        self.mp.setenv("AWS_REGION", self.region)
        self.mp.setenv("AWS_EC2_METADATA_DISABLED", "true")
        self.use_key(self.store.default)
        return self

    def set(self, name: str, value: str) -> None:
        self.mp.setenv(name, value)

    def unset(self, name: str) -> None:
        self.mp.delenv(name, raising=False)

    def set_region(self, region: Optional[str]) -> None:
        """AWS_REGION (None removes it); AWS_DEFAULT_REGION stays as it is."""
        self.region = region
        if region is None:
            self.unset("AWS_REGION")
        else:
            self.set("AWS_REGION", region)

    # -- credential sources ------------------------------------------------

    def use_key(self, cred: Credential) -> None:
        """Hand the library this key through AWS_ACCESS_KEY_ID and friends."""
        self.without_static_key()
        for name, value in cred.env().items():
            self.mp.setenv(name, value)
        self.key = cred

    def without_static_key(self) -> None:
        for name in STATIC_KEY_VARS:
            self.mp.delenv(name, raising=False)
        self.key = None

    def write_config(self, text: str) -> Path:
        self.aws_dir.mkdir(exist_ok=True)
        path = self.aws_dir / "config"
        path.write_text(text)
        return path

    def write_credentials(self, text: str) -> Path:
        self.aws_dir.mkdir(exist_ok=True)
        path = self.aws_dir / "credentials"
        path.write_text(text)
        return path

    def use_imds(self) -> None:
        """Credentials (and region) from the instance metadata peer."""
        self.without_static_key()
        self.mp.setenv("AWS_EC2_METADATA_DISABLED", "false")

    def use_container_credentials(self, authorization: Optional[str] = None, *, via_file: bool = False) -> None:
        """Credentials from the container endpoint, optionally behind a token."""
        self.without_static_key()
        peer = self.peers.container_credentials
        peer.authorization = authorization
        self.mp.setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI", peer.full_uri)
        if authorization is not None:
            if via_file:
                path = self.home / "container-authorization-token"
                path.write_text(authorization)
                self.mp.setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", str(path))
            else:
                self.mp.setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN", authorization)

    def use_web_identity(
        self,
        role_arn: str = f"arn:aws:iam::{DEFAULT_ACCOUNT}:role/QuorvelWebIdentity",
        token: str = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJxdW9ydmVsLXRlc3QifQ.",
        session_name: Optional[str] = "quorvel-web-identity",
    ) -> Path:
        """AWS_WEB_IDENTITY_TOKEN_FILE + AWS_ROLE_ARN, answered by STS."""
        self.without_static_key()
        path = self.home / "web-identity-token"
        path.write_text(token)
        self.mp.setenv("AWS_WEB_IDENTITY_TOKEN_FILE", str(path))
        self.mp.setenv("AWS_ROLE_ARN", role_arn)
        if session_name:
            self.mp.setenv("AWS_ROLE_SESSION_NAME", session_name)
        return path

    def use_assume_role_profile(
        self,
        role_arn: str = f"arn:aws:iam::{DEFAULT_ACCOUNT}:role/QuorvelRole",
        *,
        profile: str = "quorvel-role",
        source: Optional[Credential] = None,
        session_name: str = "quorvel-test",
    ) -> None:
        """A profile with role_arn and source_profile; the source key lives in
        ~/.aws/credentials. Selected through AWS_PROFILE."""
        self.without_static_key()
        source = source or self.store.default
        self.write_credentials(
            "[quorvel-source]\n"
            f"aws_access_key_id = {source.access_key_id}\n"
            f"aws_secret_access_key = {source.secret_access_key}\n"
        )
        self.write_config(
            f"[profile {profile}]\n"
            f"role_arn = {role_arn}\n"
            "source_profile = quorvel-source\n"
            f"role_session_name = {session_name}\n"
            f"region = {self.region or DEFAULT_REGION}\n"
        )
        self.mp.setenv("AWS_PROFILE", profile)

    def use_sso_profile(
        self,
        *,
        account_id: str = DEFAULT_ACCOUNT,
        role_name: str = "QuorvelDeveloper",
        profile: str = "quorvel-sso",
        session: str = "quorvel",
        access_token: Optional[str] = None,
        expires_in: float = 8 * 3600,
        granted: bool = True,
    ) -> str:
        """An sso-session profile with a cached access token the portal accepts
        (unless ``granted`` is False). Returns the access token."""
        self.without_static_key()
        token = access_token or "QVSSO-cached-" + hashlib.sha1(os.urandom(16)).hexdigest()
        if granted:
            self.peers.sso.grant(token, account_id=account_id, role_name=role_name)
        region = self.region or DEFAULT_REGION
        self.write_config(
            f"[profile {profile}]\n"
            f"sso_session = {session}\n"
            f"sso_account_id = {account_id}\n"
            f"sso_role_name = {role_name}\n"
            f"region = {region}\n\n"
            f"[sso-session {session}]\n"
            f"sso_start_url = {SSO_START_URL}\n"
            f"sso_region = {region}\n"
            "sso_registration_scopes = sso:account:access\n"
        )
        expires = utcnow() + _dt.timedelta(seconds=expires_in)
        doc = {
            "startUrl": SSO_START_URL,
            "region": region,
            "accessToken": token,
            "expiresAt": iso8601(expires),
        }
        cache = self.aws_dir / "sso" / "cache"
        cache.mkdir(parents=True, exist_ok=True)
        # Cache files are keyed by the session name (sso-session profiles) or
        # by the start URL (legacy profiles); write both.
        for key in (session, SSO_START_URL):
            (cache / (hashlib.sha1(key.encode()).hexdigest() + ".json")).write_text(json.dumps(doc))
        self.mp.setenv("AWS_PROFILE", profile)
        return token
