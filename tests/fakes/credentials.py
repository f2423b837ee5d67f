"""Access keys known to the local AWS peers.

Every fake that verifies a SigV4 signature looks the access key up here, so
a key minted by one peer (STS AssumeRole, IMDS, container credentials, the
SSO portal) signs requests that every other peer accepts.
"""

from __future__ import annotations

import datetime as _dt
import secrets
import string
import threading
from dataclasses import dataclass, field
from typing import Optional

DEFAULT_ACCOUNT = "123456789012"
OTHER_ACCOUNT = "210987654321"

_KEY_ALPHABET = string.ascii_uppercase + "234567"


def utcnow() -> _dt.datetime:
    return _dt.datetime.now(_dt.timezone.utc)


def iso8601(when: _dt.datetime) -> str:
    """Timestamps as AWS writes them in credential documents."""
    return when.astimezone(_dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _random_key_id(prefix: str) -> str:
    return prefix + "".join(secrets.choice(_KEY_ALPHABET) for _ in range(16))


def _random_secret() -> str:
    return secrets.token_urlsafe(30)[:40]


@dataclass
class Credential:
    """One access key with what the peers need to know about its principal."""

    access_key_id: str
    secret_access_key: str
    session_token: Optional[str] = None
    expiration: Optional[_dt.datetime] = None
    account: str = DEFAULT_ACCOUNT
    arn: str = ""
    user_id: str = ""
    source: str = "static"
    minted_at: _dt.datetime = field(default_factory=utcnow)
    revoked: bool = False

    @property
    def temporary(self) -> bool:
        return self.session_token is not None

    def expired(self, now: Optional[_dt.datetime] = None) -> bool:
        if self.expiration is None:
            return False
        return (now or utcnow()) >= self.expiration

    def botocore(self):
        """The same key as botocore credentials (for signing in self-tests)."""
        from botocore.credentials import Credentials

        return Credentials(self.access_key_id, self.secret_access_key, self.session_token)

    def env(self) -> dict:
        """The AWS_* variables that hand this key to an SDK."""
        out = {
            "AWS_ACCESS_KEY_ID": self.access_key_id,
            "AWS_SECRET_ACCESS_KEY": self.secret_access_key,
        }
        if self.session_token:
            out["AWS_SESSION_TOKEN"] = self.session_token
        return out

    def __repr__(self) -> str:  # never print the secret
        return (
            f"Credential({self.access_key_id!r}, source={self.source!r}, "
            f"account={self.account!r}, temporary={self.temporary})"
        )


class CredentialStore:
    """Thread-safe map from access key id to `Credential`.

    Static keys survive `reset()`; minted (temporary) keys do not.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._keys: dict[str, Credential] = {}
        self._static: dict[str, Credential] = {}
        self.default = self.add_static(
            "default",
            "AKIAQUORVELTEST00001",
            "qv/Test+Secret/DefaultKey0000000000000001",
            arn=f"arn:aws:iam::{DEFAULT_ACCOUNT}:user/quorvel-test",
            user_id="AIDAQUORVELTEST00001",
        )
        self.other = self.add_static(
            "other",
            "AKIAQUORVELTEST00002",
            "qv/Test+Secret/OtherKey00000000000000002",
            account=OTHER_ACCOUNT,
            arn=f"arn:aws:iam::{OTHER_ACCOUNT}:user/quorvel-other",
            user_id="AIDAQUORVELTEST00002",
        )
        self._builtin = set(self._static)

    # -- static keys -------------------------------------------------------

    def add_static(
        self,
        name: str,
        access_key_id: str,
        secret_access_key: str,
        *,
        account: str = DEFAULT_ACCOUNT,
        arn: str = "",
        user_id: str = "",
    ) -> Credential:
        cred = Credential(
            access_key_id,
            secret_access_key,
            account=account,
            arn=arn or f"arn:aws:iam::{account}:user/{name}",
            user_id=user_id or access_key_id.replace("AKIA", "AIDA", 1),
            source="static",
        )
        with self._lock:
            self._keys[access_key_id] = cred
            self._static[name] = cred
        return cred

    def static(self, name: str) -> Credential:
        return self._static[name]

    # -- temporary keys ----------------------------------------------------

    def mint(
        self,
        source: str,
        *,
        account: str = DEFAULT_ACCOUNT,
        arn: str = "",
        user_id: str = "",
        lifetime: float = 3600.0,
        expiration: Optional[_dt.datetime] = None,
    ) -> Credential:
        """A fresh temporary key (ASIA..., with a session token)."""
        now = utcnow()
        cred = Credential(
            _random_key_id("ASIA"),
            _random_secret(),
            session_token="QVTOKEN" + secrets.token_urlsafe(48),
            expiration=expiration or now + _dt.timedelta(seconds=lifetime),
            account=account,
            arn=arn,
            user_id=user_id,
            source=source,
            minted_at=now,
        )
        with self._lock:
            self._keys[cred.access_key_id] = cred
        return cred

    def unknown(self) -> Credential:
        """A well-formed key that no peer knows (for refusal tests)."""
        return Credential(_random_key_id("AKIA"), _random_secret(), source="unknown")

    # -- lookups -----------------------------------------------------------

    def get(self, access_key_id: str) -> Optional[Credential]:
        with self._lock:
            return self._keys.get(access_key_id)

    def minted(self, source: Optional[str] = None) -> list[Credential]:
        with self._lock:
            return [
                c
                for c in self._keys.values()
                if c.source != "static" and (source is None or c.source == source)
            ]

    def revoke(self, access_key_id: str) -> None:
        with self._lock:
            cred = self._keys.get(access_key_id)
            if cred is not None:
                cred.revoked = True

    def reset(self) -> None:
        """Forget minted keys and keys added after construction."""
        with self._lock:
            self._static = {n: c for n, c in self._static.items() if n in self._builtin}
            self._keys = {c.access_key_id: c for c in self._static.values()}
            for c in self._static.values():
                c.revoked = False


class ServesRoleCredential:
    """For a peer that hands out one role's temporary key: the key is minted
    from the store on first use and again once it expires or is rotated.
    The peer sets `source`, `session_name` and `user_id`, and has `store`,
    `account`, `role_name`, `credential_lifetime`, `credential` and
    `_state_lock`."""

    source = ""
    session_name = ""
    user_id = ""

    def rotate(self) -> Optional[Credential]:
        """Serve a fresh key from now on; returns the one being replaced."""
        with self._state_lock:
            old, self.credential = self.credential, None
        return old

    def current_credential(self) -> Credential:
        with self._state_lock:
            if self.credential is None or self.credential.expired():
                self.credential = self.store.mint(
                    self.source,
                    account=self.account,
                    arn=f"arn:aws:sts::{self.account}:assumed-role/{self.role_name}/{self.session_name}",
                    user_id=self.user_id,
                    lifetime=self.credential_lifetime,
                )
            return self.credential
