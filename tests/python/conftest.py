"""Fixtures shared by the Python behaviour tests.

``test_pki`` (session): the test CA and the peers' certificate.
``fake_aws`` (session): every local AWS peer, started once.
``aws_env`` (per test): resets the peers and points the process at them.
``control_plane``, ``s3``, ``sts``, ``imds``, ``container_credentials``,
``sso_portal``: one peer each, with ``aws_env`` applied.
``daemon`` (per test): a guest daemon reached directly (no endpoint proxy),
bootstrapped, with its own agent token and guest file system under tmp_path.
``guests`` (per test): the daemons of the control plane's VMs, one per VM.
``agent_guests`` (per test): ``guests`` whose daemons install agents as an
agent VM's do; skipped unless running as root.
``app`` (per test): an HTTPS app in the "VM" for port forwards to reach.

This file must stay importable without the compiled ``quorvel`` module.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from fakes import AwsEnv, Peers, TestPKI  # noqa: E402
from fakes.daemon import FakeDaemon  # noqa: E402
from fakes.daemon.agent_vm import AgentVmMode  # noqa: E402


@pytest.fixture(scope="session")
def test_pki(tmp_path_factory):
    """The session's test CA; every local peer serves a certificate from it."""
    return TestPKI(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="session")
def fake_aws(test_pki):
    with Peers(test_pki) as peers:
        yield peers


@pytest.fixture
def aws_env(fake_aws, monkeypatch, tmp_path):
    fake_aws.reset()
    env = AwsEnv(fake_aws, monkeypatch, tmp_path / "home").apply()
    yield env
    errors = fake_aws.errors()
    assert not errors, "a local AWS peer failed internally:\n" + "\n".join(errors)


@pytest.fixture
def control_plane(aws_env):
    return aws_env.peers.control_plane


@pytest.fixture
def s3(aws_env):
    return aws_env.peers.s3


@pytest.fixture
def sts(aws_env):
    return aws_env.peers.sts


@pytest.fixture
def imds(aws_env):
    return aws_env.peers.imds


@pytest.fixture
def container_credentials(aws_env):
    return aws_env.peers.container_credentials


@pytest.fixture
def sso_portal(aws_env):
    return aws_env.peers.sso


@pytest.fixture
def daemon(aws_env, tmp_path):
    guest = tmp_path / "guest"
    guest.mkdir()
    fake = FakeDaemon(aws_env.peers.pki.server_context(), root=guest).start()
    try:
        yield fake
    finally:
        fake.stop()
    assert not fake.errors, "the fake guest daemon failed internally:\n" + "\n".join(fake.errors)


@pytest.fixture
def guests(aws_env):
    return aws_env.peers.guests


@pytest.fixture
def agent_guests(guests):
    if os.geteuid() != 0:
        pytest.skip("the agent-VM guest runs execs as other users, which needs root")
    guests.configure(AgentVmMode.install)
    return guests


@pytest.fixture
def app(aws_env):
    from guest_app import GuestApp

    guest = GuestApp(aws_env.peers.pki.server_context())
    yield guest
    guest.close()
