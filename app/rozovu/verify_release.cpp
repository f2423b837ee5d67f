/*
 * Downloads the release asset and proves it by a Sigstore attestation, or by SHA256SUMS when the
 * attestation lookup was unreachable. verify_release_asset sets the order: download, digest,
 * attestation lookup, and only then the checksum path. Each bundle goes through
 * verify_release_bundle until one passes, and the failures are gathered into one message. Bundles
 * that all fail, or a lookup that was answered without any, end in refusal and never fall through
 * to the weaker checksum.
 */
#include "app/rozovu/verify_release.hpp"

#include <cctype>

#include "domain/hex.hpp"
#include "domain/result.hpp"
#include "domain/sigstore/bundle.hpp"
#include "domain/sigstore/statement.hpp"

namespace quorvel::rozovu {
namespace {

Error reason(std::string text) { return Error(ErrorKind::Platform, std::move(text)); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first SHA256SUMS line naming the asset decides.
Result<void> check_sums(std::string_view sums, std::string_view digest) {
  while (!sums.empty()) {
    auto nl = sums.find('\n');
    std::string_view line = sums.substr(0, nl);
    // The rest is cut off before this line is parsed, so each `continue` below already moves on. A
    // last line without a newline leaves `sums` empty, which ends the loop.
    sums = nl == std::string_view::npos ? std::string_view{} : sums.substr(nl + 1);
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
      std::size_t start = at;
      while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) ++at;
      if (at > start) fields.push_back(line.substr(start, at - start));
    }
    // Skips blank lines and lines holding a single field; fields after the second are ignored.
    if (fields.size() < 2) continue;
    // The sha256sum format marks binary mode with a `*` before the name, so `*rozovu` has to match
    // as `rozovu`.
    std::string_view name = fields[1];
    while (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (name != kAssetName) continue;
    // Only the listed digest is lowered, so `digest` must already be lowercase hex or equal hashes
    // would be reported as a mismatch.
    std::string said = lower_ascii(fields[0]);
    if (said == digest) return {};
    return reason("SHA256 mismatch for rozovu: the release says " + said + ", the download hashed to " +
                  std::string(digest) +
                  ". The bytes were not installed; retry, and if it repeats, treat the mismatch as the finding rather "
                  "than the obstacle.");
  }
  return reason("the release's SHA256SUMS has no entry for rozovu, so nothing to verify against");
}

}  // namespace

std::string_view verification_name(Verification v) {
  return v == Verification::Attestation ? "attestation" : "checksum";
}

Result<void> verify_release_bundle(SignatureChecks& crypto, const sigstore::TrustedRoot& root, std::string_view bundle,
                                   const sigstore::Artifact& artifact, const ExpectedAttestation& expected,
                                   sigstore::Micros now) {
  auto parsed = sigstore::parse_bundle(bundle);
  if (!parsed) {
    std::string text = parsed.error().message();
    // Drops the parser's own 8-character prefix, since the text added below already names the
    // bundle.
    if (text.starts_with("bundle: ")) text.erase(0, 8);
    return reason("the bundle doesn't parse: " + text);
  }
  // Must come before the signature count, which dereferences `envelope`.
  if (parsed->message) return reason("the bundle signs a message, not an in-toto attestation");
  if (parsed->envelope->signatures.size() != 1)
    return reason("signature: the envelope carries " + std::to_string(parsed->envelope->signatures.size()) +
                  " signatures, one expected");
  QV_TRY(content, sigstore::verify_bundle(crypto, root, bundle, artifact, {expected.identity, expected.issuer}, now));
  // The statement is read from the payload verify_bundle handed back, not from the bundle parsed
  // above, so the predicate type compared below belongs to content that passed verification.
  auto statement = sigstore::parse_statement(content.payload);
  if (!statement) return reason("the attested statement doesn't parse: " + statement.error().message());
  if (statement->predicate_type != expected.predicate_type)
    return reason("predicate type mismatch: expected " + expected.predicate_type + ", got " + statement->predicate_type);
  return {};
}

// `tag` is held by value in the coroutine frame, but `source`, `crypto`, `trust` and `copy_to` are
// not: they must outlive the task.
rt::Task<Result<VerifiedAsset>> verify_release_asset(ReleaseSource& source, SignatureChecks& crypto,
                                                     const ReleaseTrust& trust, std::string tag, sigstore::Micros now,
                                                     ByteSink* copy_to) {
  auto download = source.asset(tag, std::string(kAssetName), copy_to);
  auto downloaded = co_await download;
  if (!downloaded)
    co_return reason("could not download rozovu " + tag + " from " + std::string(kReleaseRepository) + ": " +
                     downloaded.error().message());
  // The source hashed the bytes as they arrived; one that did not has them hashed here.
  std::string bytes = std::move(downloaded->bytes);
  std::string digest = std::move(downloaded->sha256);
  if (digest.empty()) digest = hex::encode(crypto.sha256(bytes));

  auto asking = source.attestations(tag, digest);
  auto lookup = co_await asking;
  using Kind = AttestationLookup::Kind;
  // An empty bundle list is not accepted as proof; it skips this block and is refused by the next
  // one.
  if (lookup.kind == Kind::Bundles && !lookup.bundles.empty()) {
    ExpectedAttestation expected = expected_attestation(trust, tag);
    sigstore::Artifact artifact{bytes, {}};
    // A digest that doesn't decode leaves the artifact with an empty hash rather than a partial
    // one.
    if (!hex::decode(digest, artifact.sha256)) artifact.sha256.clear();
    std::string failures;
    // One passing bundle is enough, and the failures of those before it are then forgotten. If two
    // fail with "a" and "b", the message reads "a; b".
    for (const auto& bundle : lookup.bundles) {
      auto ok = verify_release_bundle(crypto, trust.root, bundle, artifact, expected, now);
      if (ok) co_return VerifiedAsset{std::move(bytes), Verification::Attestation, std::move(digest)};
      if (!failures.empty()) failures += "; ";
      failures += ok.error().message();
    }
    co_return reason("the attestation for rozovu " + tag + " did not verify: " + failures +
                     ". The bytes were discarded; do not retry with verification off.");
  }
  // The host answered, so a missing attestation is a finding about the release and not a network
  // problem; falling back here would let a replaced asset pass on a checksum alone.
  if (lookup.kind != Kind::Unreachable) {
    std::string why = lookup.kind == Kind::Bundles ? "the lookup listed no bundles" : lookup.reason;
    co_return reason("release " + tag + " publishes no attestation for the rozovu it served (" + why +
                     "). Every release that ships SHA256SUMS also publishes its attestation, so SHA256SUMS was not "
                     "consulted and the bytes were discarded: treat this as a replaced asset until shown otherwise. "
                     "Releases before v0.5.0 carry neither; for those, download and verify manually.");
  }
  // Only an unreachable lookup gets this far. The result is marked Checksum so that callers can
  // tell it from an attested one.
  auto reading = source.checksums(tag);
  auto sums = co_await reading;
  if (!sums)
    co_return reason("downloaded rozovu " + tag + ", but could neither fetch an attestation for it (" + lookup.reason +
                     ") nor the release's SHA256SUMS (" + sums.error().message() +
                     "). An unverified download proves nothing about the bytes, so this fails closed. Releases before "
                     "v0.5.0 ship no SHA256SUMS; for those, download and verify manually.");
  QV_CO_CHECK(check_sums(*sums, digest));
  co_return VerifiedAsset{std::move(bytes), Verification::Checksum, std::move(digest)};
}

}  // namespace quorvel::rozovu
