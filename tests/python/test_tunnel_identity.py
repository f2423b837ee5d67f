"""TunnelIdentity: its checks and their texts, the redacted repr, equality
without hashing, and Sandbox.tunnel_identity after a launch."""
import base64
import operator

import pytest
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import quorvel
from quorvel import Region, TunnelIdentity


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


SEED = b64(bytes(range(1, 33)))
KEY = b64(bytes(range(101, 133)))

NOT_BASE64_SEED = (
    "the identity host seed is not valid base64. It is the identityHostSeed value from `run --identity`'s envelope, "
    "or the registry record's identityHostSeed field."
)
NOT_BASE64_KEY = (
    "the identity VM public key is not valid base64. It is the identityVmPublicKey value from `run --identity`'s "
    "envelope."
)
SEED_LENGTH = (
    "the stored host seed: the identity seed is {} bytes, and an x25519 static secret is exactly 32. A seed of another "
    "length is a different derivation, not a shorter one. It travels as standard base64 beside the agent token in the "
    "run-hook payload."
)
SEED_ZERO = (
    "the stored host seed: the identity seed is all zero bytes, which every caller with a broken random source would "
    "produce identically. Refused rather than installed: a shared identity proves nothing about which VM answered."
)


@pytest.mark.parametrize(
    "seed, key, message",
    [
        (SEED[:-1], KEY, NOT_BASE64_SEED),  # padding missing
        ("!!!", "!!!", NOT_BASE64_SEED),  # the seed's failure wins
        (SEED, KEY.rstrip("="), NOT_BASE64_KEY),
        (b64(bytes(31)), "!!!", NOT_BASE64_KEY),  # both halves decode before any length check
        (b64(b"\x01" * 31), KEY, SEED_LENGTH.format(31)),
        (b64(b"\x01" * 33), KEY, SEED_LENGTH.format(33)),
        (b64(bytes(32)), KEY, SEED_ZERO),
        (b64(bytes(32)), b64(bytes(3)), SEED_ZERO),  # the seed is checked before the key's length
        (SEED, b64(bytes(31)), "the stored VM public key is 31 bytes, and an x25519 public key is exactly 32"),
        (SEED, b64(bytes(33)), "the stored VM public key is 33 bytes, and an x25519 public key is exactly 32"),
    ],
)
def test_the_constructor_refuses_with_the_first_failure(seed, key, message):
    with pytest.raises(quorvel.InvalidArgError) as e:
        TunnelIdentity(seed, key)
    assert str(e.value) == message
    assert e.value.wire_kind is None


@pytest.mark.parametrize("args", [(None, KEY), (SEED, b"abc"), (SEED,), ()])
def test_the_constructor_refuses_other_types(args):
    with pytest.raises(TypeError):
        TunnelIdentity(*args)


def test_values_repr_and_comparisons():
    one_byte = b64(bytes(31) + b"\x01")  # a single non-zero byte is a seed
    identity = TunnelIdentity(host_seed=one_byte, vm_public_key=KEY)
    assert (identity.host_seed, identity.vm_public_key) == (one_byte, KEY)
    assert repr(identity) == f"TunnelIdentity(vm_public_key={KEY}, host_seed=<redacted>)"
    assert one_byte not in repr(identity) and one_byte not in str(identity)

    same = TunnelIdentity(one_byte, KEY)
    other_seed = TunnelIdentity(SEED, KEY)
    other_key = TunnelIdentity(one_byte, b64(bytes(range(32))))
    assert identity == same and not identity != same
    for other in (other_seed, other_key):
        assert identity != other and not identity == other
    assert identity != KEY and not identity == KEY  # another class falls back to identity
    for order in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(TypeError):
            order(identity, same)
    with pytest.raises(TypeError):
        hash(identity)
    with pytest.raises(TypeError):
        {identity}
    with pytest.raises(AttributeError):
        identity.host_seed = SEED


def public_key(seed_text: str) -> str:
    private = X25519PrivateKey.from_private_bytes(base64.b64decode(seed_text))
    return b64(private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw))


def test_a_sandbox_keeps_the_identity_of_an_identity_launch(aws_env, control_plane, guests):
    plain = quorvel.Sandbox(Region.us_east_1())
    assert plain.tunnel_identity is None
    plain.run(image_identifier=aws_env.model.add_image("web").arn)
    assert plain.tunnel_identity is None
    plain.terminate()

    sb = quorvel.Sandbox(Region.us_east_1())
    sb.run(image_identifier=aws_env.model.add_image("pinned").arn, identity=True)
    identity = sb.tunnel_identity
    daemon = guests.for_vm(sb.zarizov_id)
    # The key pinned is the VM seed's; the daemon got the host seed's public half.
    assert identity.vm_public_key == public_key(daemon.identity_seed)
    assert daemon.identity_host_public_key == public_key(identity.host_seed)
    assert identity.host_seed != daemon.identity_seed
    assert sb.tunnel_identity == identity and sb.tunnel_identity is not identity
    sb.terminate()
