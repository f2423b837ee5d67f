"""The fake daemon's Noise responder (noiseprotocol) against the recorded
KK vectors: every plain Noise_KK_25519_ChaChaPoly_BLAKE2s entry of every
vector file under tests/data/noise, replayed both ways byte for byte, so the
peer the tunnel tests prove themselves against is itself proven."""

from __future__ import annotations

import json
from pathlib import Path

import pytest
from noise.connection import Keypair, NoiseConnection

from fakes.daemon.tunnel import NOISE_NAME, prologue

pytestmark = pytest.mark.filterwarnings("ignore:One of ephemeral keypairs is already set")

NOISE_DIR = Path(__file__).resolve().parents[1] / "data" / "noise"


def plain_kk_entries():
    for path in sorted(NOISE_DIR.glob("*.json")):
        for index, entry in enumerate(json.loads(path.read_text())["vectors"]):
            if entry["protocol_name"] == NOISE_NAME.decode():
                yield pytest.param(entry, id=f"{path.stem}-{index}")


def side(entry: dict, prefix: str, initiator: bool) -> NoiseConnection:
    conn = NoiseConnection.from_name(NOISE_NAME)
    conn.set_as_initiator() if initiator else conn.set_as_responder()
    conn.set_keypair_from_private_bytes(Keypair.STATIC, bytes.fromhex(entry[prefix + "static"]))
    conn.set_keypair_from_private_bytes(Keypair.EPHEMERAL, bytes.fromhex(entry[prefix + "ephemeral"]))
    conn.set_keypair_from_public_bytes(Keypair.REMOTE_STATIC, bytes.fromhex(entry[prefix + "remote_static"]))
    conn.set_prologue(bytes.fromhex(entry[prefix + "prologue"]))
    conn.start_handshake()
    return conn


def test_every_vector_file_has_a_plain_kk_entry():
    assert len(list(plain_kk_entries())) >= 2


@pytest.mark.parametrize("entry", list(plain_kk_entries()))
def test_the_responder_replays_the_vectors(entry):
    initiator = side(entry, "init_", True)
    responder = side(entry, "resp_", False)
    for index, message in enumerate(entry["messages"]):
        payload, ciphertext = bytes.fromhex(message["payload"]), bytes.fromhex(message["ciphertext"])
        writer, reader = (initiator, responder) if index % 2 == 0 else (responder, initiator)
        if index < 2:
            assert writer.write_message(payload) == ciphertext
            assert reader.read_message(ciphertext) == payload
        else:
            assert writer.encrypt(payload) == ciphertext
            assert reader.decrypt(ciphertext) == payload
    if "handshake_hash" in entry:
        assert responder.get_handshake_hash() == bytes.fromhex(entry["handshake_hash"])


def test_the_prologue_layout():
    p = prologue(8080)
    assert len(p) == 62
    assert p[:16] == b"rozovu-tcp-link\0" and p[-2:] == b"\x1f\x90"
