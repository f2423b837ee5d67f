"""A test signing instance for release proofs.

It plays the parts the release workflow relies on: a certificate authority
(root and intermediate) that issues short-lived leaf certificates to a
workflow identity, and a transparency log that signs entry timestamps and
checkpoints. It writes the trusted root that lists them (for the test trust
seam), DSSE in-toto bundles with SLSA provenance v1 over an artifact, and
tampered variants of those bundles; and it makes a synthetic aarch64 daemon
binary and release directories.

    python -m fakes.sigstore DIR [--tag v1.1.1] [--web https://github.com]

writes DIR/trusted_root.json, DIR/rozovu, DIR/<variant>.sigstore.json for
every variant, and DIR/release/<tag>/{rozovu,SHA256SUMS,rozovu.sigstore.json}.
"""

from __future__ import annotations

import argparse
import base64
import datetime as dt
import hashlib
import json
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, ObjectIdentifier

SLSA_PROVENANCE_V1 = "https://slsa.dev/provenance/v1"
IN_TOTO_TYPE = "application/vnd.in-toto+json"
DEFAULT_WEB = "https://github.com"
DEFAULT_ISSUER = "https://token.actions.githubusercontent.com"
REPOSITORY = "quorvel/quorvel"
WORKFLOW = ".github/workflows/release.yml"
ISSUER_OID = ObjectIdentifier("1.3.6.1.4.1.57264.1.8")
ISSUER_V1_OID = ObjectIdentifier("1.3.6.1.4.1.57264.1.1")
LOG_ORIGIN = "fake-log.example"

# Every variant bundle() can make besides the sound one.
TAMPERS = ("predicate", "subject", "san", "issuer", "tag", "signature", "proof", "expiry")


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def der_utf8(text: str) -> bytes:
    value = text.encode()
    assert len(value) < 128
    return bytes([0x0C, len(value)]) + value


def spki(key) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def leaf_hash(entry: bytes) -> bytes:
    return hashlib.sha256(b"\x00" + entry).digest()


def node_hash(left: bytes, right: bytes) -> bytes:
    return hashlib.sha256(b"\x01" + left + right).digest()


def release_identity(web: str, tag: str) -> str:
    return f"{web}/{REPOSITORY}/{WORKFLOW}@refs/tags/{tag}"


def synthetic_rozovu(size: int = 4096) -> bytes:
    """An aarch64 little-endian ELF header followed by filler."""
    header = bytearray(64)
    header[0:4] = b"\x7fELF"
    header[4] = 2  # 64-bit
    header[5] = 1  # little-endian
    header[6] = 1
    header[16:18] = (2).to_bytes(2, "little")  # executable
    header[18:20] = (0xB7).to_bytes(2, "little")  # aarch64
    body = bytes((i * 7 + 3) % 251 for i in range(max(0, size - len(header))))
    return bytes(header) + body


class SigningInstance:
    """A CA and a transparency log with fixed keys per instance."""

    def __init__(self, web: str = DEFAULT_WEB, issuer: str = DEFAULT_ISSUER,
                 signed_at: dt.datetime | None = None) -> None:
        self.web = web
        self.issuer = issuer
        self.signed_at = signed_at or dt.datetime(2025, 3, 1, 12, 0, 0, tzinfo=dt.timezone.utc)
        start = self.signed_at - dt.timedelta(days=365)
        end = self.signed_at + dt.timedelta(days=3650)
        self.root_key = ec.generate_private_key(ec.SECP384R1())
        self.root_name = x509.Name([x509.NameAttribute(x509.NameOID.ORGANIZATION_NAME, "quorvel test"),
                                    x509.NameAttribute(x509.NameOID.COMMON_NAME, "test signing root")])
        self.root_cert = self._ca_cert(self.root_name, self.root_key, self.root_name, self.root_key, start, end, None)
        self.inter_key = ec.generate_private_key(ec.SECP384R1())
        self.inter_name = x509.Name([x509.NameAttribute(x509.NameOID.ORGANIZATION_NAME, "quorvel test"),
                                     x509.NameAttribute(x509.NameOID.COMMON_NAME, "test signing intermediate")])
        self.inter_cert = self._ca_cert(self.inter_name, self.inter_key, self.root_name, self.root_key, start, end, 0)
        self.log_key = ec.generate_private_key(ec.SECP256R1())
        self.log_id = hashlib.sha256(spki(self.log_key)).digest()
        self.ca_valid_from = start

    @staticmethod
    def _ca_cert(name, key, issuer_name, issuer_key, start, end, path_length):
        builder = (x509.CertificateBuilder().subject_name(name).issuer_name(issuer_name)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(start).not_valid_after(end)
                   .add_extension(x509.BasicConstraints(ca=True, path_length=path_length), critical=True)
                   .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                                key_encipherment=False, data_encipherment=False,
                                                key_agreement=False, key_cert_sign=True, crl_sign=True,
                                                encipher_only=False, decipher_only=False), critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
        return builder.sign(issuer_key, hashes.SHA384())

    def trusted_root(self) -> str:
        def iso(t: dt.datetime) -> str:
            return t.strftime("%Y-%m-%dT%H:%M:%SZ")

        root = {
            "mediaType": "application/vnd.dev.sigstore.trustedroot+json;version=0.1",
            "tlogs": [{
                "baseUrl": f"https://{LOG_ORIGIN}",
                "hashAlgorithm": "SHA2_256",
                "publicKey": {"rawBytes": b64(spki(self.log_key)), "keyDetails": "PKIX_ECDSA_P256_SHA_256",
                              "validFor": {"start": iso(self.ca_valid_from)}},
                "logId": {"keyId": b64(self.log_id)},
            }],
            "certificateAuthorities": [{
                "subject": {"organization": "quorvel test", "commonName": "test signing root"},
                "uri": "https://ca.example",
                "certChain": {"certificates": [
                    {"rawBytes": b64(self.inter_cert.public_bytes(serialization.Encoding.DER))},
                    {"rawBytes": b64(self.root_cert.public_bytes(serialization.Encoding.DER))},
                ]},
                "validFor": {"start": iso(self.ca_valid_from)},
            }],
            "ctlogs": [],
            "timestampAuthorities": [],
        }
        return json.dumps(root, indent=2)

    def _leaf(self, key, san: str, issuer: str, not_before: dt.datetime):
        builder = (x509.CertificateBuilder().subject_name(x509.Name([])).issuer_name(self.inter_name)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(not_before).not_valid_after(not_before + dt.timedelta(minutes=10))
                   .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                                key_encipherment=False, data_encipherment=False,
                                                key_agreement=False, key_cert_sign=False, crl_sign=False,
                                                encipher_only=False, decipher_only=False), critical=True)
                   .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), critical=False)
                   .add_extension(x509.SubjectAlternativeName([x509.UniformResourceIdentifier(san)]), critical=True)
                   .add_extension(x509.UnrecognizedExtension(ISSUER_V1_OID, issuer.encode()), critical=False)
                   .add_extension(x509.UnrecognizedExtension(ISSUER_OID, der_utf8(issuer)), critical=False))
        return builder.sign(self.inter_key, hashes.SHA384())

    def bundle(self, artifact: bytes, tag: str, tamper: str | None = None, *,
               integrated_time: int | None = None) -> str:
        """A v0.3 bundle: a DSSE envelope with an in-toto statement naming the
        artifact, logged as a dsse 0.0.1 entry with a signed entry timestamp,
        an inclusion proof and a checkpoint. `integrated_time` replaces the
        time the log signs (seconds since 1970), whatever it is."""
        assert tamper is None or tamper in TAMPERS, tamper
        predicate_type = "https://slsa.dev/provenance/v0.2" if tamper == "predicate" else SLSA_PROVENANCE_V1
        digest = hashlib.sha256(artifact + (b"!" if tamper == "subject" else b"")).hexdigest()
        statement = {
            "_type": "https://in-toto.io/Statement/v1",
            "subject": [{"name": "rozovu", "digest": {"sha256": digest}}],
            "predicateType": predicate_type,
            "predicate": {"buildDefinition": {"buildType": "https://example.invalid/release"},
                          "runDetails": {"builder": {"id": "https://example.invalid/runner"}}},
        }
        payload = json.dumps(statement, separators=(",", ":")).encode()
        pae = b"DSSEv1 %d %s %d %s" % (len(IN_TOTO_TYPE), IN_TOTO_TYPE.encode(), len(payload), payload)

        san_tag = "v0.0.0-other" if tamper == "tag" else tag
        san = release_identity(self.web, san_tag)
        if tamper == "san":
            san = f"{self.web}/someone/else/{WORKFLOW}@refs/tags/{tag}"
        issuer = "https://accounts.example" if tamper == "issuer" else self.issuer
        leaf_key = ec.generate_private_key(ec.SECP256R1())
        leaf = self._leaf(leaf_key, san, issuer, self.signed_at)
        signature = leaf_key.sign(pae, ec.ECDSA(hashes.SHA256()))
        if tamper == "signature":
            other = ec.generate_private_key(ec.SECP256R1())
            signature = other.sign(pae, ec.ECDSA(hashes.SHA256()))
        leaf_pem = leaf.public_bytes(serialization.Encoding.PEM)

        body = json.dumps({
            "apiVersion": "0.0.1", "kind": "dsse",
            "spec": {
                "envelopeHash": {"algorithm": "sha256", "value": hashlib.sha256(payload).hexdigest()},
                "payloadHash": {"algorithm": "sha256", "value": hashlib.sha256(payload).hexdigest()},
                "signatures": [{"signature": b64(signature), "verifier": b64(leaf_pem)}],
            },
        }, separators=(",", ":")).encode()
        body_b64 = b64(body)
        minutes = 30 if tamper == "expiry" else 1
        integrated = int((self.signed_at + dt.timedelta(minutes=minutes)).timestamp())
        if integrated_time is not None:
            integrated = integrated_time
        log_index = 1
        set_payload = json.dumps({"body": body_b64, "integratedTime": integrated, "logID": self.log_id.hex(),
                                  "logIndex": log_index}, separators=(",", ":"), sort_keys=True).encode()
        set_sig = self.log_key.sign(set_payload, ec.ECDSA(hashes.SHA256()))

        sibling = leaf_hash(b"an earlier entry")
        root_hash = node_hash(sibling, leaf_hash(body))
        proof_hashes = [sibling if tamper != "proof" else leaf_hash(b"another entry")]
        note = f"{LOG_ORIGIN} - 1\n2\n{b64(root_hash)}\n"
        note_sig = self.log_key.sign(note.encode(), ec.ECDSA(hashes.SHA256()))
        checkpoint = note + "\n\u2014 " + LOG_ORIGIN + " " + b64(self.log_id[:4] + note_sig) + "\n"

        bundle = {
            "mediaType": "application/vnd.dev.sigstore.bundle.v0.3+json",
            "verificationMaterial": {
                "certificate": {"rawBytes": b64(leaf.public_bytes(serialization.Encoding.DER))},
                "tlogEntries": [{
                    "logIndex": str(log_index),
                    "logId": {"keyId": b64(self.log_id)},
                    "kindVersion": {"kind": "dsse", "version": "0.0.1"},
                    "integratedTime": str(integrated),
                    "inclusionPromise": {"signedEntryTimestamp": b64(set_sig)},
                    "inclusionProof": {
                        "logIndex": str(log_index), "rootHash": b64(root_hash), "treeSize": "2",
                        "hashes": [b64(h) for h in proof_hashes], "checkpoint": {"envelope": checkpoint},
                    },
                    "canonicalizedBody": body_b64,
                }],
            },
            "dsseEnvelope": {"payload": b64(payload), "payloadType": IN_TOTO_TYPE,
                             "signatures": [{"sig": b64(signature), "keyid": ""}]},
        }
        return json.dumps(bundle, indent=2)

    def write(self, directory: Path, tag: str = "v1.1.1", artifact: bytes | None = None) -> dict:
        """Writes the trust material, the artifact, every bundle variant and a
        release directory; returns the paths."""
        directory = Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        artifact = synthetic_rozovu() if artifact is None else artifact
        (directory / "trusted_root.json").write_text(self.trusted_root())
        (directory / "rozovu").write_bytes(artifact)
        (directory / "good.sigstore.json").write_text(self.bundle(artifact, tag))
        for tamper in TAMPERS:
            (directory / f"{tamper}.sigstore.json").write_text(self.bundle(artifact, tag, tamper))
        release = directory / "release" / tag
        release.mkdir(parents=True, exist_ok=True)
        (release / "rozovu").write_bytes(artifact)
        (release / "SHA256SUMS").write_text(f"{hashlib.sha256(artifact).hexdigest()}  rozovu\n")
        (release / "rozovu.sigstore.json").write_text((directory / "good.sigstore.json").read_text())
        return {"root": directory / "trusted_root.json", "release_dir": directory / "release", "artifact": artifact}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", type=Path)
    parser.add_argument("--tag", default="v1.1.1")
    parser.add_argument("--web", default=DEFAULT_WEB)
    parser.add_argument("--issuer", default=DEFAULT_ISSUER)
    args = parser.parse_args()
    SigningInstance(args.web, args.issuer).write(args.directory, args.tag)


if __name__ == "__main__":
    main()
