"""All local AWS peers of a test session, started and reset together."""

from __future__ import annotations

from typing import Optional

from .bedrock import Bedrock
from .container_creds import ContainerCredentials
from .control_plane import ControlPlane
from .credentials import CredentialStore
from .daemon import GuestFleet
from .imds import IMDS
from .s3 import S3
from .sso import SSOPortal
from .sts import STS
from .tls import TestPKI


class Peers:
    """The control plane, S3, STS, IMDS, container credentials, the SSO
    portal and the Bedrock runtime, sharing one credential store and one test CA, and the guest
    daemons (`guests`) of the control plane's VMs."""

    def __init__(self, pki: TestPKI, store: Optional[CredentialStore] = None) -> None:
        self.pki = pki
        self.store = store or CredentialStore()
        tls = pki.server_context()
        self.control_plane = ControlPlane(self.store, tls_context=tls)
        self.s3 = S3(self.store, tls_context=tls)
        self.sts = STS(self.store, tls_context=tls)
        self.imds = IMDS(self.store, tls_context=tls)
        # The SDKs reach container credentials over plain HTTP on loopback.
        self.container_credentials = ContainerCredentials(self.store, tls_context=None)
        self.sso = SSOPortal(self.store, tls_context=tls)
        self.bedrock = Bedrock(self.store, tls_context=tls)
        # One guest daemon per VM the control plane creates, started on demand.
        self.guests = GuestFleet(tls, self.control_plane.model)
        self.control_plane.model.serve_guests_with(self.guests.endpoint_for)
        # A create builds from the artifact in this S3 store.
        self.control_plane.model.fetch_artifact = self.s3.fetch_uri

    @property
    def all(self) -> list:
        return [self.control_plane, self.s3, self.sts, self.imds, self.container_credentials, self.sso, self.bedrock]

    def start(self) -> "Peers":
        started = []
        try:
            for peer in self.all:
                peer.start()
                started.append(peer)
        except Exception:
            for peer in started:
                peer.stop()
            raise
        return self

    def stop(self) -> None:
        self.guests.stop()
        for peer in self.all:
            peer.stop()

    def reset(self) -> None:
        """Scripts, recordings, model state and minted keys back to the start."""
        self.guests.reset()
        for peer in self.all:
            peer.reset()
        self.store.reset()

    def __enter__(self) -> "Peers":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def endpoint_env(self) -> dict:
        """The AWS configuration variables that send each service to its peer."""
        return {
            "AWS_ENDPOINT_URL": self.control_plane.url,
            "AWS_ENDPOINT_URL_LAMBDA": self.control_plane.url,
            "AWS_ENDPOINT_URL_S3": self.s3.url,
            "AWS_ENDPOINT_URL_STS": self.sts.url,
            "AWS_ENDPOINT_URL_SSO": self.sso.url,
            "AWS_ENDPOINT_URL_BEDROCK_RUNTIME": self.bedrock.url,
            "AWS_EC2_METADATA_SERVICE_ENDPOINT": self.imds.url,
        }

    def errors(self) -> list:
        """Internal failures of the peers themselves (should stay empty)."""
        return [f"{peer.name}: {err}" for peer in self.all for err in peer.errors] + self.guests.errors()

    def requests(self) -> list:
        """Every recorded request of every peer, in arrival order."""
        found = [r for peer in self.all for r in peer.requests]
        return sorted(found, key=lambda r: r.received_at)
