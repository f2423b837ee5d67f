"""Daemon provisioning end to end: the public functions against a local
release directory and the fake code host (TLS on 127.0.0.1), and, through
the test hooks' trust seam, release proofs made by the test signing
instance."""

from __future__ import annotations

import asyncio
import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import quorvel
from fakes.release import FakeRelease
from fakes.server import Reply
from fakes.sigstore import SigningInstance, synthetic_rozovu

import _quorvel_testhooks as hooks

TAG = "v1.1.1"
MANUAL = (
    "manual download: `gh release download v1.1.1 --repo quorvel/quorvel --pattern rozovu` (then `gh attestation "
    "verify rozovu --repo quorvel/quorvel --cert-identity "
    "https://github.com/quorvel/quorvel/.github/workflows/release.yml@refs/tags/v1.1.1`), and pass its path as the "
    "binary or $QUORVEL_ROZOVU"
)
SELF_BUILT = "a self-built daemon works too: cargo build --release -p rozovu --target aarch64-unknown-linux-musl"


@pytest.fixture(scope="session")
def signer():
    return SigningInstance()


@pytest.fixture(scope="session")
def fake_release(test_pki):
    with FakeRelease(test_pki.server_context()) as release:
        yield release


@pytest.fixture
def release(fake_release, test_pki, monkeypatch, tmp_path):
    """The fake code host, empty, with the process pointed at it and a fresh state directory."""
    fake_release.reset()
    for name in ("GITHUB_TOKEN", "QUORVEL_RELEASE_DIR", "QUORVEL_ROZOVU"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("SSL_CERT_FILE", str(test_pki.ca_file))
    monkeypatch.setenv("SSL_CERT_DIR", str(tmp_path / "no-certs"))
    for name, value in fake_release.env().items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("QUORVEL_STATE_DIR", str(tmp_path / "state"))
    yield fake_release
    assert not fake_release.errors()


def seam(signer, **kwargs):
    return hooks.provision_with_trust(signer.trusted_root(), "https://github.com",
                                      "https://token.actions.githubusercontent.com", **kwargs)


def entry_dir(state: Path) -> Path:
    return state / "rozovu" / TAG


def listing(state: Path) -> list:
    return sorted(str(p.relative_to(state)) for p in state.rglob("*")) if state.exists() else []


def publish(release, signer, *, bundle=True, sums=True, attest=()):
    data = synthetic_rozovu()
    files = {"rozovu": data}
    if sums:
        files["SHA256SUMS"] = f"{hashlib.sha256(data).hexdigest()}  rozovu\n"
    if bundle:
        files["rozovu.sigstore.json"] = signer.bundle(data, TAG)
    release.store.publish(TAG, files)
    if attest:
        release.store.attest(hashlib.sha256(data).hexdigest(), list(attest))
    return data


def test_fetch_then_cache(release, signer, tmp_path):
    data = publish(release, signer)
    first = seam(signer, state_dir=tmp_path / "state")
    assert first["source"] == "fetched" and first["verification"] == "attestation"
    assert first["sha256"] == hashlib.sha256(data).hexdigest()
    directory = entry_dir(tmp_path / "state")
    record = (directory / "rozovu.verified.json").read_text()
    assert record == json.dumps({"sha256": first["sha256"], "verification": "attestation", "version": "1.1.1"},
                                separators=(",", ":"))
    assert (directory / "rozovu").read_bytes() == data
    assert oct(directory.stat().st_mode & 0o777) == "0o700"
    assert sorted(p.name for p in directory.iterdir()) == ["rozovu", "rozovu.verified.json"]
    # Release files come through the redirect; none carries the token or the API headers.
    assert [r.path_params["name"] for r in release.host.requests_for("ReleaseFile")] == ["rozovu", "rozovu.sigstore.json"]
    assert release.host.requests_for("Attestations") == []
    assert len(release.objects.requests_for("ObjectDownload")) == 2

    release.host.clear_requests()
    release.objects.clear_requests()
    again = seam(signer, state_dir=tmp_path / "state", version="1.1.1")
    assert again["source"] == "cache" and again["verification"] == "attestation"
    assert release.host.requests == [] and release.objects.requests == []


@pytest.mark.parametrize(
    "tamper, reason",
    [
        ("predicate", "predicate type mismatch: expected https://slsa.dev/provenance/v1, got https://slsa.dev/provenance/v0.2"),
        ("subject", "digest: "),
        ("san", "identity: "),
        ("issuer", "identity: "),
        ("tag", "identity: "),
        ("signature", "signature: "),
        ("proof", "tlog: "),
        ("expiry", "certificate: "),
    ],
)
def test_a_refused_proof_leaves_nothing(release, signer, tmp_path, tamper, reason):
    data = synthetic_rozovu()
    release.store.publish(TAG, {"rozovu": data, "SHA256SUMS": f"{hashlib.sha256(data).hexdigest()}  rozovu\n",
                                "rozovu.sigstore.json": signer.bundle(data, TAG, tamper)})
    with pytest.raises(quorvel.ZarizovError) as caught:
        seam(signer, state_dir=tmp_path / "state")
    text = str(caught.value)
    prefix = "could not provision the rozovu daemon binary for v1.1.1: the attestation for rozovu v1.1.1 did not verify: "
    assert text.startswith(prefix + reason), text
    assert text.endswith(f"\n  - {MANUAL}\n  - {SELF_BUILT}")
    assert isinstance(caught.value, quorvel.PreconditionError)
    assert listing(tmp_path / "state") == ["rozovu", f"rozovu/{TAG}"]
    assert [r.path_params["name"] for r in release.host.requests_for("ReleaseFile")] == ["rozovu", "rozovu.sigstore.json"]


@pytest.mark.parametrize(
    "seconds, reason",
    [
        (-1, "the bundle doesn't parse: invalid value: `-1`, expected a non-negative 63-bit integer at "),
        # The largest number of seconds that microseconds hold, then the first beyond.
        (9223372036854, "tlog: the entry's integrated time 9223372036854s lies in the future"),
        (9223372036855, "tlog: the entry's integrated time 9223372036855 is out of range"),
        (2**63 - 1, "tlog: the entry's integrated time 9223372036854775807 is out of range"),
    ],
)
def test_a_log_signed_time_out_of_range_is_refused(release, signer, tmp_path, seconds, reason):
    data = synthetic_rozovu()
    release.store.publish(TAG, {"rozovu": data, "SHA256SUMS": f"{hashlib.sha256(data).hexdigest()}  rozovu\n",
                                "rozovu.sigstore.json": signer.bundle(data, TAG, integrated_time=seconds)})
    with pytest.raises(quorvel.PreconditionError) as caught:
        seam(signer, state_dir=tmp_path / "state")
    text = str(caught.value)
    assert "did not verify: " + reason in text, text
    assert listing(tmp_path / "state") == ["rozovu", f"rozovu/{TAG}"]


def test_built_in_trust_refuses_a_test_signed_release(release, signer, tmp_path):
    publish(release, signer)
    with pytest.raises(quorvel.ZarizovError) as caught:
        quorvel.provision_rozovu_report(state_dir=tmp_path / "state")
    assert "did not verify: certificate: the signing certificate does not chain to a trusted certificate authority" in str(caught.value)
    assert listing(tmp_path / "state") == ["rozovu", f"rozovu/{TAG}"]


def test_api_bundles_bad_then_good_and_the_token_only_on_the_api(release, signer, tmp_path, monkeypatch):
    data = publish(release, signer, bundle=False, attest=[signer.bundle(synthetic_rozovu(), TAG, "predicate"),
                                                           signer.bundle(synthetic_rozovu(), TAG)])
    monkeypatch.setenv("GITHUB_TOKEN", "t0ken")
    # The API redirects once to another URL of its own and once more off the API base.
    got = seam(signer, state_dir=tmp_path / "state")
    assert got["source"] == "fetched" and got["verification"] == "attestation"
    assert got["sha256"] == hashlib.sha256(data).hexdigest()
    (api,) = release.host.requests_for("Attestations")
    assert api.header("Authorization") == "Bearer t0ken"
    assert api.header("Accept") == "application/vnd.github+json"
    assert api.header("X-GitHub-Api-Version") == "2022-11-28"
    assert api.header("User-Agent") == "crates/quorvel-edges/1.1.1"
    for r in release.host.requests_for("ReleaseFile") + release.objects.requests_for("ObjectDownload"):
        assert r.header("Authorization") is None and r.header("X-GitHub-Api-Version") is None


def test_the_token_does_not_follow_a_redirect_off_the_api(release, signer, tmp_path, monkeypatch):
    publish(release, signer, bundle=False)
    monkeypatch.setenv("GITHUB_TOKEN", "t0ken")
    elsewhere = f"{release.objects.url}/objects/{TAG}/rozovu.sigstore.json"
    release.host.reply("Attestations", 302, headers={"Location": elsewhere})
    with pytest.raises(quorvel.ZarizovError):
        seam(signer, state_dir=tmp_path / "state")
    (hop,) = [r for r in release.objects.requests_for("ObjectDownload") if r.path_params["name"] != "rozovu"]
    assert hop.header("Authorization") is None and hop.header("Accept") is None


def absent(why):
    return (f"release v1.1.1 publishes no attestation for the rozovu it served ({why}). Every release that ships "
            "SHA256SUMS also publishes its attestation, so SHA256SUMS was not consulted and the bytes were discarded: "
            "treat this as a replaced asset until shown otherwise. Releases before v0.5.0 carry neither; for those, "
            "download and verify manually.")


BUNDLE_URL = "{web}quorvel/quorvel/releases/download/v1.1.1/rozovu.sigstore.json"
API_URL = "{api}repos/quorvel/quorvel/attestations/sha256:{digest}"


@pytest.mark.parametrize(
    "host_bundle, object_bundle, api_reply, token, expect",
    [
        # Answered: final, and SHA256SUMS is never asked for.
        (None, None, Reply(404, {"message": "Not Found"}), None,
         f"the rozovu.sigstore.json asset: GET {BUNDLE_URL}: HTTP 404; the attestations API: GET {API_URL}: HTTP 404"),
        (None, None, Reply(200, {"attestations": []}), None,
         f"the rozovu.sigstore.json asset: GET {BUNDLE_URL}: HTTP 404; the attestations API: no attestation for the digest"),
        (None, None, Reply(200, {"attestations": [{"repository_id": 1}, {"bundle": "text"}]}), None,
         f"the rozovu.sigstore.json asset: GET {BUNDLE_URL}: HTTP 404; the attestations API: the response lists "
         "attestations with no inline bundle"),
        (None, None, Reply(200, {"attestations": {"bundle": {}}}), None,
         f"the rozovu.sigstore.json asset: GET {BUNDLE_URL}: HTTP 404; the attestations API: the response has no "
         "`attestations` list"),
        (None, None, Reply(200, "<html>", content_type="text/html"), None,
         f"the rozovu.sigstore.json asset: GET {BUNDLE_URL}: HTTP 404; the attestations API: the response is not JSON: *"),
        (Reply(503, b"busy"), None, Reply(404, {"message": "Not Found"}), None,
         f"the rozovu.sigstore.json asset: GET {BUNDLE_URL}: HTTP 503; the attestations API: GET {API_URL}: HTTP 404"),
        # The bundle file arrived broken after a 2xx: answered, the API is not asked.
        (None, Reply(200, b"{" * 5000, drop="truncate"), None, None,
         "GET {objects}/objects/v1.1.1/rozovu.sigstore.json: *"),
        (None, Reply(200, b"x", headers={"Content-Length": str(1024 * 1024 + 1)}), None, None,
         "GET {objects}/objects/v1.1.1/rozovu.sigstore.json: the body is over 1048576 bytes"),
        # Could not be asked: the checksum file decides.
        (Reply(503, b"busy"), None, Reply(503, b"busy"), None, "checksum"),
        (Reply(503, b"busy"), None, Reply(403, {"message": "rate limited"}), None, "checksum"),
        (Reply(503, b"busy"), None, Reply(429, {"message": "slow down"}), "t0ken", "checksum"),
        (Reply(503, b"busy"), None, Reply(401, {"message": "bad credentials"}), "t0ken", "checksum"),
        (Reply(drop="close"), None, Reply(drop="close"), None, "checksum"),
    ],
)
def test_lookup_outcomes(release, signer, tmp_path, monkeypatch, capfd, host_bundle, object_bundle, api_reply, token,
                         expect):
    data = synthetic_rozovu()
    files = {"rozovu": data, "SHA256SUMS": f"{hashlib.sha256(data).hexdigest()}  rozovu\n"}
    if object_bundle is not None:
        files["rozovu.sigstore.json"] = "{}"
    release.store.publish(TAG, files)
    if token:
        monkeypatch.setenv("GITHUB_TOKEN", token)
    is_bundle = lambda r: r.path_params["name"] == "rozovu.sigstore.json"  # noqa: E731
    if host_bundle is not None:
        release.host.script("ReleaseFile", host_bundle, when=is_bundle)
    if object_bundle is not None:
        release.objects.script("ObjectDownload", object_bundle, when=is_bundle)
    if api_reply is not None:
        release.host.script("Attestations", api_reply)
    if expect == "checksum":
        got = seam(signer, state_dir=tmp_path / "state")
        assert got["verification"] == "checksum"
        err = capfd.readouterr().err
        assert err.count("\n") == 1 and "SHA256SUMS" in err, err
        record = json.loads((entry_dir(tmp_path / "state") / "rozovu.verified.json").read_text())
        assert record["verification"] == "checksum"
        return
    with pytest.raises(quorvel.PreconditionError) as caught:
        seam(signer, state_dir=tmp_path / "state")
    reason = expect.format(web=release.host.web_url, api=release.host.api_url, objects=release.objects.url,
                           digest=hashlib.sha256(data).hexdigest())
    text = str(caught.value)
    head = "could not provision the rozovu daemon binary for v1.1.1: " + absent(reason)
    if reason.endswith("*"):
        prefix = head[: head.index("*")]
        assert text.startswith(prefix), text
    else:
        assert text == head + f"\n  - {MANUAL}\n  - {SELF_BUILT}"
    assert [r.path_params["name"] for r in release.host.requests_for("ReleaseFile")] == ["rozovu", "rozovu.sigstore.json"]
    assert len(release.host.requests_for("Attestations")) == (0 if api_reply is None else 1)
    assert listing(tmp_path / "state") == ["rozovu", f"rozovu/{TAG}"]


def test_rate_limit_remark_only_without_a_token(release, signer, tmp_path, monkeypatch):
    publish(release, signer, bundle=False, sums=False)
    release.host.script("ReleaseFile", Reply(503, b"busy"), when=lambda r: r.path_params["name"] != "rozovu", times=None)
    release.host.script("Attestations", Reply(403, {"message": "rate limited"}), times=None)
    with pytest.raises(quorvel.ZarizovError) as caught:
        seam(signer, state_dir=tmp_path / "state")
    assert "HTTP 403 (the unauthenticated rate limit; set GITHUB_TOKEN to raise it)" in str(caught.value)
    monkeypatch.setenv("GITHUB_TOKEN", "t0ken")
    with pytest.raises(quorvel.ZarizovError) as caught:
        seam(signer, state_dir=tmp_path / "state")
    assert "rate limit" not in str(caught.value) and "HTTP 403" in str(caught.value)


def test_size_caps(release, signer, tmp_path):
    big = synthetic_rozovu(64 * 1024 * 1024)
    release.store.publish(TAG, {"rozovu": big, "rozovu.sigstore.json": signer.bundle(big, TAG)})
    got = seam(signer, state_dir=tmp_path / "state")
    assert got["size"] == str(64 * 1024 * 1024)
    # Landed, hashed and written to disk a piece at a time: what is cached is what was proven.
    assert (entry_dir(tmp_path / "state") / "rozovu").read_bytes() == big

    release.reset()
    release.store.publish(TAG, {"rozovu": synthetic_rozovu()})
    release.objects.script("ObjectDownload", Reply(200, b"x", headers={"Content-Length": str(64 * 1024 * 1024 + 1)}))
    with pytest.raises(quorvel.ZarizovError) as caught:
        seam(signer, state_dir=tmp_path / "other")
    assert "the body is over 67108864 bytes" in str(caught.value)


def chunked(body: bytes, sizes=(1, 7, 4096, 65536)) -> bytes:
    """The body in the chunked framing, in chunks of the sizes in turn."""
    out, at, turn = [], 0, 0
    while at < len(body):
        piece = body[at:at + sizes[turn % len(sizes)]]
        at, turn = at + len(piece), turn + 1
        out.append(b"%x\r\n" % len(piece) + piece + b"\r\n")
    return b"".join(out) + b"0\r\n\r\n"


@pytest.mark.parametrize("names", [("rozovu",), ("rozovu.sigstore.json",), ("rozovu", "rozovu.sigstore.json")])
def test_bodies_of_no_declared_length(release, signer, tmp_path, names):
    data = publish(release, signer)
    for name in names:
        body = release.store.files[(TAG, name)]
        release.objects.script("ObjectDownload", Reply(200, chunked(body), headers={"Transfer-Encoding": "chunked"}),
                               when=lambda r, name=name: r.path_params["name"] == name)
    got = seam(signer, state_dir=tmp_path / "state")
    assert got["source"] == "fetched" and got["verification"] == "attestation", got
    assert got["sha256"] == hashlib.sha256(data).hexdigest() and got["size"] == str(len(data))
    assert (entry_dir(tmp_path / "state") / "rozovu").read_bytes() == data
    assert [r.path_params["name"] for r in release.objects.requests if r.outcome == "replied"] == ["rozovu", "rozovu.sigstore.json"]


def test_caller_supplied_binaries(release, tmp_path, monkeypatch):
    x86 = bytearray(synthetic_rozovu())
    x86[18:20] = (0x3E).to_bytes(2, "little")
    path = tmp_path / "x86"
    path.write_bytes(bytes(x86))
    short = tmp_path / "short"
    short.write_bytes(b"\x7fELF" + b"\0" * 15)
    good = tmp_path / "good"
    good.write_bytes(synthetic_rozovu())
    wrong_arch = ". DazodUVe are ARM64-only, and a wrong-architecture daemon fails as a run-hook timeout 45 minutes into a build."
    missing = tmp_path / "missing"
    stale = (" does not exist. A caller-supplied binary short-circuits provisioning, so a stale path blocks the fetch "
             "that would otherwise have worked.")
    env_hints = "\n  - unset QUORVEL_ROZOVU to provision the release asset instead\n  - or point it at a real aarch64 rozovu binary"
    build = "\n  - build one: cargo build --release -p rozovu --target aarch64-unknown-linux-musl"
    cases = [
        ("argument", path, f"the rozovu binary {path} is ELF machine 0x3e, not aarch64 (0xb7){wrong_arch}"),
        ("argument", short, f"the rozovu binary {short} is not an ELF binary at all{wrong_arch}"),
        ("argument", missing, f"the rozovu binary {missing}{stale}"),
        ("env", missing, f"$QUORVEL_ROZOVU names {missing}, which{stale}{env_hints}"),
        ("env", path, f"$QUORVEL_ROZOVU names {path}, which is ELF machine 0x3e, not aarch64 (0xb7){wrong_arch}{env_hints}{build}"),
        ("env", "", f"$QUORVEL_ROZOVU names , which{stale}{env_hints}"),
    ]
    for how, where, text in cases:
        monkeypatch.delenv("QUORVEL_ROZOVU", raising=False)
        kwargs = {}
        if how == "env":
            monkeypatch.setenv("QUORVEL_ROZOVU", str(where))
        else:
            kwargs["binary"] = where
        with pytest.raises(quorvel.ZarizovError) as caught:
            quorvel.provision_rozovu_report(state_dir=tmp_path / "state", **kwargs)
        assert str(caught.value) == text
        assert isinstance(caught.value, quorvel.PreconditionError)
    monkeypatch.setenv("QUORVEL_ROZOVU", str(good))
    report = quorvel.provision_rozovu_report(version="v2.0.0", state_dir=tmp_path / "state")
    assert (report.source, report.supplied_by, report.verification, report.version) == ("caller-supplied", "env", None, "2.0.0")
    assert report.path == str(good) and report.data == good.read_bytes()
    assert report.sha256 == hashlib.sha256(good.read_bytes()).hexdigest()
    assert repr(report) == (f'ProvisionedRozovu(source="caller-supplied", version="2.0.0", verification=None, '
                            f'path="{good}", size=4096)')
    by_argument = quorvel.provision_rozovu_report(binary=good)
    assert by_argument.supplied_by == "argument"
    assert quorvel.provision_rozovu(binary=good) == good.read_bytes()
    assert asyncio.run(quorvel.provision_rozovu_async(binary=good)) == good.read_bytes()
    assert asyncio.run(quorvel.provision_rozovu_report_async(binary=good)).source == "caller-supplied"
    assert not (tmp_path / "state").exists() and release.host.requests == []


@pytest.mark.parametrize(
    "version, tag_dir",
    [("1.1.1", "v1.1.1"), ("v1.1.1", "v1.1.1"), ("vv1", "vv1"), ("1.0.0-rc.1+b2", "v1.0.0-rc.1+b2"), ("x" * 64, "v" + "x" * 64)],
)
def test_versions(release, tmp_path, monkeypatch, version, tag_dir):
    monkeypatch.setenv("QUORVEL_RELEASE_DIR", str(tmp_path / "releases"))
    with pytest.raises(quorvel.ZarizovError) as caught:
        quorvel.provision_rozovu(version=version, state_dir=tmp_path / "state")
    assert f"could not provision the rozovu daemon binary for {tag_dir}: could not download rozovu {tag_dir} from quorvel/quorvel: $QUORVEL_RELEASE_DIR: could not open " in str(caught.value)
    assert (tmp_path / "state" / "rozovu" / tag_dir).is_dir()


@pytest.mark.parametrize("version", ["1..2", "-1", "v", "", "x" * 65, "1 2", "1/2", ".1"])
def test_refused_versions(release, tmp_path, version):
    good = tmp_path / "good"
    good.write_bytes(synthetic_rozovu())
    with pytest.raises(quorvel.InvalidArgError) as caught:
        quorvel.provision_rozovu(version=version, binary=good)
    quoted = json.dumps(version)
    assert str(caught.value) == (
        f"{quoted} is not a release version: expected a tag such as 1.1.1 or v1.1.1, made of letters, digits, `.`, "
        "`+`, and `-`\n  - omit the version to provision the core's own, which is the one it is proven against")


def test_cache_entries_that_are_not_trusted(release, signer, tmp_path):
    data = publish(release, signer)
    state = tmp_path / "state"
    seam(signer, state_dir=state)
    directory = entry_dir(state)
    binary, record = directory / "rozovu", directory / "rozovu.verified.json"
    outside = tmp_path / "planted"
    outside.write_bytes(data)

    def modified():
        binary.write_bytes(data[:-1] + b"!")

    def other_version():
        record.write_text(record.read_text().replace("1.1.1", "1.1.2"))

    def no_record():
        record.unlink()

    def group_writable():
        binary.chmod(0o775)

    def planted_link():
        binary.unlink()
        binary.symlink_to(outside)

    def record_link():
        text = record.read_text()
        record.unlink()
        (tmp_path / "record").write_text(text)
        record.symlink_to(tmp_path / "record")

    for spoil in (modified, other_version, no_record, group_writable, planted_link, record_link):
        release.host.clear_requests()
        spoil()
        got = seam(signer, state_dir=state)
        assert got["source"] == "fetched", spoil.__name__
        assert not binary.is_symlink() and not record.is_symlink()
        assert binary.read_bytes() == data
        assert oct(binary.stat().st_mode & 0o777) == "0o755"
        assert sorted(p.name for p in directory.iterdir()) == ["rozovu", "rozovu.verified.json"]
        assert outside.read_bytes() == data


def test_concurrent_processes_and_threads(release, signer, tmp_path):
    publish(release, signer)
    state = tmp_path / "state"
    script = f"""
import sys, threading
sys.path.insert(0, {str(Path(__file__).resolve().parents[1])!r})
import _quorvel_testhooks as hooks
from fakes.sigstore import SigningInstance
root = sys.stdin.read()
results = []
def run():
    try:
        results.append(hooks.provision_with_trust(root, "https://github.com", "https://token.actions.githubusercontent.com", state_dir={str(state)!r})["sha256"])
    except Exception as e:
        results.append("error: " + str(e))
threads = [threading.Thread(target=run) for _ in range(4)]
[t.start() for t in threads]
[t.join() for t in threads]
print("\\n".join(results))
"""
    procs = [subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=os.environ.copy()) for _ in range(2)]
    outs = [p.communicate(signer.trusted_root(), timeout=120) for p in procs]
    expected = hashlib.sha256(synthetic_rozovu()).hexdigest()
    for out, err in outs:
        assert out.split() == [expected] * 4, err
    directory = entry_dir(state)
    assert sorted(p.name for p in directory.iterdir()) == ["rozovu", "rozovu.verified.json"]
    assert hashlib.sha256((directory / "rozovu").read_bytes()).hexdigest() == expected
    assert json.loads((directory / "rozovu.verified.json").read_text())["sha256"] == expected


def test_refusals_keep_the_cache_clean(release, signer, tmp_path):
    fs_hint = "\n  - the failure is on this machine's filesystem; the platform was not involved"
    x86 = bytearray(synthetic_rozovu())
    x86[18:20] = (0x3E).to_bytes(2, "little")
    release.store.publish(TAG, {"rozovu": bytes(x86), "rozovu.sigstore.json": signer.bundle(bytes(x86), TAG)})
    with pytest.raises(quorvel.PreconditionError) as caught:
        seam(signer, state_dir=tmp_path / "state")
    assert str(caught.value) == (
        "the fetched v1.1.1 asset is ELF machine 0x3e, not aarch64 (0xb7), so it was discarded rather than cached: a "
        "wrong-architecture daemon fails as a run-hook timeout 45 minutes into a build.\n"
        "  - this is a release-asset defect worth reporting, not a local mistake")
    assert listing(tmp_path / "state") == ["rozovu", f"rozovu/{TAG}"]

    blocker = tmp_path / "blocker"
    blocker.write_text("a file where the state directory should be")
    with pytest.raises(quorvel.PreconditionError) as caught:
        seam(signer, state_dir=blocker)
    assert str(caught.value) == f"could not read {blocker}/rozovu/v1.1.1/rozovu: Not a directory (os error 20){fs_hint}"

    dangling = tmp_path / "dangling"
    dangling.mkdir()
    (dangling / "rozovu").symlink_to(tmp_path / "nowhere" / "at-all")
    with pytest.raises(quorvel.PreconditionError) as caught:
        seam(signer, state_dir=dangling)
    assert str(caught.value) == f"could not create {dangling}/rozovu/v1.1.1: No such file or directory (os error 2){fs_hint}"


def test_a_local_release_directory_without_a_bundle_is_refused(release, signer, tmp_path, monkeypatch):
    signer.write(tmp_path / "made")
    releases = tmp_path / "made" / "release"
    (releases / TAG / "rozovu.sigstore.json").unlink()
    (releases / TAG / "SHA256SUMS").chmod(0)  # never read
    monkeypatch.setenv("QUORVEL_RELEASE_DIR", str(releases))
    with pytest.raises(quorvel.PreconditionError) as caught:
        seam(signer, state_dir=tmp_path / "state")
    assert str(caught.value).startswith(
        "could not provision the rozovu daemon binary for v1.1.1: "
        + absent(f"$QUORVEL_RELEASE_DIR: could not open {releases}/{TAG}/rozovu.sigstore.json: No such file or "
                 "directory (os error 2)"))
    assert release.host.requests == []


def test_cancelling_the_awaitable_lets_the_provisioning_finish(release, signer, tmp_path, monkeypatch):
    publish(release, signer)
    monkeypatch.setenv("QUORVEL_RELEASE_DIR", "")
    release.objects.delay("ObjectDownload", 1.0)
    state = tmp_path / "state"
    # Under the built-in trust the test-signed release is refused, so the
    # run ends with its refusal; what matters is that it runs to its end.

    async def start_and_cancel():
        task = asyncio.ensure_future(quorvel.provision_rozovu_report_async(state_dir=state))
        await asyncio.sleep(0.3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(start_and_cancel())
    release.host.wait_for("ReleaseFile", count=2, timeout=20)
    release.objects.wait_for("ObjectDownload", count=2, timeout=20)
    names = [r.path_params["name"] for r in release.host.requests_for("ReleaseFile")]
    assert names == ["rozovu", "rozovu.sigstore.json"]
