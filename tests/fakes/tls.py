"""Test certificate authority for the local AWS peers.

One CA per test session. Every fake serves the same leaf certificate, valid
for 127.0.0.1 and localhost. The CA certificate is written to a PEM file
that the library under test trusts through ``SSL_CERT_FILE``.
"""

from __future__ import annotations

import ssl
from pathlib import Path

import trustme

SERVER_IDENTITIES = ("127.0.0.1", "localhost")


class TestPKI:
    """A trustme CA, the peers' server certificate and the exported bundle."""

    __test__ = False  # not a pytest test class despite the name

    def __init__(self, directory: Path) -> None:
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.ca = trustme.CA(organization_name="quorvel test peers")
        self.server_cert = self.ca.issue_cert(*SERVER_IDENTITIES)
        self.ca_file = self.directory / "quorvel-test-ca.pem"
        self.ca.cert_pem.write_to_path(str(self.ca_file))

    def server_context(self) -> ssl.SSLContext:
        """A server-side context holding the leaf certificate, HTTP/1.1 only."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        self.server_cert.configure_cert(ctx)
        ctx.set_alpn_protocols(["http/1.1"])
        return ctx

    def client_context(self) -> ssl.SSLContext:
        """A client-side context that trusts only the test CA."""
        ctx = ssl.create_default_context(cafile=str(self.ca_file))
        return ctx

    @property
    def ca_pem(self) -> bytes:
        return self.ca.cert_pem.bytes()
