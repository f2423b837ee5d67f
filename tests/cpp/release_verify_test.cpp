// Proving a release asset: bundles of the test signing instance through the
// trust seam (sound and tampered), reference bundles against the built-in
// trust, the strict order of the checksum fall-back, and a local release
// directory's answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/rozovu/verify_release.hpp"
#include "core/shared_runtime.hpp"
#include "domain/hex.hpp"
#include "domain/sigstore/trusted_root.hpp"
#include "edges/crypto/openssl_signature_checks.hpp"
#include "edges/rozovu/local_release_dir.hpp"
#include "scratch_dir.hpp"
#include "testdata.hpp"

namespace quorvel::rozovu {
namespace {

namespace fs = std::filesystem;

// Checks how a downloaded release asset is proved. ScriptedSource answers from memory: a test sets
// the asset, the attestation lookup and the checksum text, then reads checksum_reads to see
// whether the fall-back was used. run adds the OpenSSL checks and the current time and waits for
// the verdict. Trust comes from seam_trust, which reads the test instance's root, or from
// built_in_trust. The last test puts real files behind the same ReleaseSource interface. A lookup
// that was answered, even with nothing, rules out the checksums; only an unreachable one lets them
// be read.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces whatever the file held, which the cap checks depend on when they write the same path
// again. The unnamed stream closes at the end of its statement, so the bytes are on file before
// the next read.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

fs::path proofs() { return quorvel::testing::testdata_dir() / "release-proofs"; }

sigstore::Micros wall_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Only the root is replaced. The other fields keep ReleaseTrust's defaults, so the identity and
// issuer checks run against the same expectations a default trust gives.
ReleaseTrust seam_trust() {
  auto root = sigstore::parse_trusted_root(read_file(proofs() / "trusted_root.json"));
  EXPECT_TRUE(root.ok());
  ReleaseTrust trust;
  trust.root = std::move(root).value();
  return trust;
}

// A source that answers from memory and counts what it was asked.
class ScriptedSource final : public ReleaseSource {
 public:
  // The asset and the sums start out as errors, so a test that forgets to set one gets a refusal
  // and not an accidental pass.
  Result<std::string> asset_answer = Error(ErrorKind::Platform, "no asset");
  AttestationLookup lookup;
  Result<std::string> sums = Error(ErrorKind::Platform, "no sums");
  int checksum_reads = 0;
  bool hashes = true;

  // The digest as a source takes it, or none when `hashes` is off.
  rt::Task<Result<ReleaseFile>> asset(std::string, std::string, ByteSink*) override {
    if (!asset_answer) co_return asset_answer.error();
    std::string digest = hashes ? hex::encode(edges::make_openssl_signature_checks()->sha256(*asset_answer)) : "";
    co_return ReleaseFile{*asset_answer, std::move(digest)};
  }
  rt::Task<Result<std::string>> checksums(std::string) override {
    // Counted before answering, so a read that fails counts too. The row whose sums cannot be read
    // relies on this and expects 1.
    ++checksum_reads;
    co_return sums;
  }
  rt::Task<AttestationLookup> attestations(std::string, std::string) override { co_return lookup; }
};

Result<VerifiedAsset> run(ReleaseSource& source, const ReleaseTrust& trust, std::string tag = "v1.1.1") {
  auto checks = edges::make_openssl_signature_checks();
  // block_on finishes the task before this returns, so checks, source and trust outlive the
  // coroutine that refers to them.
  return core::block_on(verify_release_asset(source, *checks, trust, std::move(tag), wall_now())).take();
}

// Names v1.1.1, so it fits only runs that use the default tag.
const std::string kPrefix = "the attestation for rozovu v1.1.1 did not verify: ";
const std::string kSuffix = ". The bytes were discarded; do not retry with verification off.";

TEST(ReleaseVerify, SignedBundlesThroughTheTrustSeam) {
  const struct {
    // File name stem under release-proofs; .sigstore.json is appended when the bundle is read.
    const char* bundle;
    const char* reason;  // empty: verifies; else the start of the bundle's failure
  } rows[] = {
      {"good", ""},
      {"predicate", "predicate type mismatch: expected https://slsa.dev/provenance/v1, got https://slsa.dev/provenance/v0.2"},
      {"subject", "digest: "},
      {"san", "identity: "},
      {"tag", "identity: "},
      {"issuer", "identity: "},
      {"signature", "signature: "},
      {"proof", "tlog: "},
      {"expiry", "certificate: the signing certificate was not valid at "},
  };
  ReleaseTrust trust = seam_trust();
  std::string artifact = read_file(proofs() / "rozovu");
  // Each bundle runs twice, with the source supplying the digest and with the verifier having to
  // compute it. Both must end the same way.
  for (const auto& row : rows) for (bool hashes : {true, false}) {
    SCOPED_TRACE(std::string(row.bundle) + (hashes ? ", digest from the source" : ", digest taken here"));
    ScriptedSource source;
    source.hashes = hashes;
    source.asset_answer = artifact;
    source.lookup = {AttestationLookup::Kind::Bundles, {read_file(proofs() / (std::string(row.bundle) + ".sigstore.json"))}, ""};
    auto result = run(source, trust);
    // Holds for the failing rows as well: a bundle that does not verify must end in a refusal and
    // never lead on to the weaker checksum proof.
    EXPECT_EQ(source.checksum_reads, 0);
    if (std::string(row.reason).empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(result->verification, Verification::Attestation);
      EXPECT_EQ(result->bytes, artifact);
      continue;
    }
    ASSERT_FALSE(result.ok());
    const std::string& text = result.error().message();
    // Only the start of the reason is compared, as details may follow it; the fixed advice must
    // still close the message.
    EXPECT_TRUE(text.starts_with(kPrefix + row.reason)) << text;
    EXPECT_TRUE(text.ends_with(kSuffix)) << text;
  }
}

TEST(ReleaseVerify, BundlesAreTriedInOrderAndEveryFailureIsListed) {
  ReleaseTrust trust = seam_trust();
  std::string artifact = read_file(proofs() / "rozovu");
  std::string good = read_file(proofs() / "good.sigstore.json");
  std::string bad = read_file(proofs() / "predicate.sigstore.json");
  const std::string mismatch = "predicate type mismatch: expected https://slsa.dev/provenance/v1, got https://slsa.dev/provenance/v0.2";

  ScriptedSource bad_then_good;
  bad_then_good.asset_answer = artifact;
  // The bad bundle comes first, so success here means one failure does not end the search.
  bad_then_good.lookup = {AttestationLookup::Kind::Bundles, {bad, good}, ""};
  auto first = run(bad_then_good, trust);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->verification, Verification::Attestation);

  ScriptedSource both_bad;
  both_bad.asset_answer = artifact;
  // The second bundle is a lone brace and fails in parsing, not in verification. Both reasons must
  // appear, in bundle order and joined by "; ".
  both_bad.lookup = {AttestationLookup::Kind::Bundles, {bad, "{"}, ""};
  auto second = run(both_bad, trust);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            kPrefix + mismatch + "; the bundle doesn't parse: EOF while parsing an object at line 1 column 1" + kSuffix);
}

TEST(ReleaseVerify, ReferenceBundlesAgainstTheBuiltInTrust) {
  auto trust = built_in_trust();
  ASSERT_TRUE(trust.ok()) << trust.error().message();
  auto checks = edges::make_openssl_signature_checks();
  fs::path cases = quorvel::testing::testdata_dir() / "sigstore";
  // All of these are refused on purpose. Two were signed under identities other than this
  // project's release workflow, and two sign a plain message where an in-toto attestation is
  // required.
  const struct {
    const char* folder;
    const char* reason;
  } rows[] = {
      {"conformance/happy-path-intoto-in-dsse-v3", "identity: "},
      {"github-actions/gha-custom-issuer-v0.3", "identity: "},
      {"conformance/happy-path-v0.1", "the bundle signs a message, not an in-toto attestation"},
      {"github-actions/gha-rfc8785-wheel-release-v0.2", "the bundle signs a message, not an in-toto attestation"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    const std::string artifact = read_file(cases / row.folder / "artifact");
    // Calls the single-bundle check directly, so the error is the bare reason without the prefix
    // and suffix that verify_release_asset puts around it.
    auto result = verify_release_bundle(*checks, trust->root, read_file(cases / row.folder / "bundle.sigstore.json"),
                                        {artifact, {}}, expected_attestation(*trust, "v1.1.1"), wall_now());
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message().starts_with(row.reason)) << result.error().message();
  }
  // The tag is part of the identity, so a bundle signed for another release of the same workflow
  // does not match.
  EXPECT_EQ(expected_attestation(*trust, "v1.1.1").identity,
            "https://github.com/quorvel/quorvel/.github/workflows/release.yml@refs/tags/v1.1.1");
  // These counts pin the contents of the built-in root. Replacing that root with one that has more
  // or fewer entries means updating them.
  EXPECT_EQ(trust->root.tlogs.size(), 2u);
  EXPECT_EQ(trust->root.certificate_authorities.size(), 2u);
  EXPECT_EQ(trust->root.ctlogs.size(), 2u);
  EXPECT_EQ(trust->root.timestamp_authorities.size(), 1u);
}

TEST(ReleaseVerify, ChecksumFallBackOnlyWhenTheLookupCouldNotBeAsked) {
  std::string artifact = read_file(proofs() / "rozovu");
  const std::string digest = hex::encode(edges::make_openssl_signature_checks()->sha256(artifact));
  // Used in the first row to show that the comparison of hashes ignores letter case.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 64 hex digits, the length of a SHA-256, so the line is well formed and fails only because the
  // hash differs.
  const std::string wrong(64, '0');
  const std::string absent_text =
      "release v1.1.1 publishes no attestation for the rozovu it served ({}). Every release that ships SHA256SUMS also "
      "publishes its attestation, so SHA256SUMS was not consulted and the bytes were discarded: treat this as a "
      "replaced asset until shown otherwise. Releases before v0.5.0 carry neither; for those, download and verify "
      "manually.";
  auto absent = [&](const std::string& why) {
    // Works on a copy, leaving the placeholder in absent_text for the next row.
    std::string t = absent_text;
    return t.replace(t.find("{}"), 2, why);
  };
  const std::string mismatch = "SHA256 mismatch for rozovu: the release says " + wrong + ", the download hashed to " +
                               digest +
                               ". The bytes were not installed; retry, and if it repeats, treat the mismatch as the "
                               "finding rather than the obstacle.";
  using Kind = AttestationLookup::Kind;
  // In the second row the line without a name is skipped and the first line naming rozovu decides,
  // so the correct digest after it does not help. In the third, rozovu.sigstore.json does not
  // count as rozovu, because names are compared whole. The last two rows offer a correct digest
  // and are still refused with 0 reads, since their lookups were answered.
  const struct {
    const char* name;
    AttestationLookup lookup;
    std::optional<std::string> sums;  // none: reading them fails with "HTTP 404"
    std::string outcome;              // "checksum" or the refusal text
    // Separates a refusal reached after reading SHA256SUMS from one made without looking at it,
    // which the message alone would not prove.
    int checksum_reads;
  } rows[] = {
      {"uppercase hash, binary-mode name", {Kind::Unreachable, {}, "HTTP 503"}, upper + " *rozovu\nzz other\n", "checksum", 1},
      {"first line naming the asset decides", {Kind::Unreachable, {}, "HTTP 503"},
       "short\n" + wrong + "  rozovu\n" + digest + "  rozovu\n", mismatch, 1},
      {"no line names it", {Kind::Unreachable, {}, "HTTP 503"}, digest + "  rozovu.sigstore.json\n\n",
       "the release's SHA256SUMS has no entry for rozovu, so nothing to verify against", 1},
      {"sums cannot be read", {Kind::Unreachable, {}, "HTTP 503"}, std::nullopt,
       "downloaded rozovu v1.1.1, but could neither fetch an attestation for it (HTTP 503) nor the release's SHA256SUMS "
       "(HTTP 404). An unverified download proves nothing about the bytes, so this fails closed. Releases before "
       "v0.5.0 ship no SHA256SUMS; for those, download and verify manually.",
       1},
      {"answered with no bundle", {Kind::Bundles, {}, ""}, digest + "  rozovu\n", absent("the lookup listed no bundles"), 0},
      {"answered absent", {Kind::Absent, {}, "HTTP 404"}, digest + "  rozovu\n", absent("HTTP 404"), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedSource source;
    source.asset_answer = artifact;
    source.lookup = row.lookup;
    if (row.sums) source.sums = *row.sums;
    else source.sums = Error(ErrorKind::Platform, "HTTP 404");
    auto result = run(source, seam_trust());
    EXPECT_EQ(source.checksum_reads, row.checksum_reads);
    if (row.outcome == "checksum") {
      ASSERT_TRUE(result.ok()) << result.error().message();
      // The result records which proof was used, so a caller can tell a checksum match from a
      // verified attestation.
      EXPECT_EQ(result->verification, Verification::Checksum);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), row.outcome);
    }
  }
  // Left at its defaults, so the download fails with "no asset", and that text must end the
  // refusal.
  ScriptedSource no_asset;
  auto refused = run(no_asset, seam_trust());
  EXPECT_EQ(refused.error().message(), "could not download rozovu v1.1.1 from quorvel/quorvel: no asset");
}

TEST(ReleaseVerify, LocalReleaseDirectory) {
  quorvel::testing::Scratch scratch;
  std::string artifact = read_file(proofs() / "rozovu");
  write_file(scratch / "v1.1.1/rozovu", artifact);
  // The word in place of the hash could never match. If the checksums were read, the refusal would
  // be about them and not about the absent attestation.
  write_file(scratch / "v1.1.1/SHA256SUMS", "whatever  rozovu\n");
  auto source = make_local_release_dir(scratch.path());

  // No bundle file: absent, never unreachable; the checksums are not read.
  auto result = run(*source, seam_trust());
  ASSERT_FALSE(result.ok());
  // Compared by its start only, because the general advice for an absent attestation follows.
  EXPECT_TRUE(result.error().message().starts_with(
      "release v1.1.1 publishes no attestation for the rozovu it served ($QUORVEL_RELEASE_DIR: could not open " +
      scratch.path() + "/v1.1.1/rozovu.sigstore.json: No such file or directory (os error 2)). "))
      << result.error().message();

  // The source was made before this file existed, so finding the bundle now shows that the
  // directory is read on each call.
  write_file(scratch / "v1.1.1/rozovu.sigstore.json", read_file(proofs() / "good.sigstore.json"));
  auto verified = run(*source, seam_trust());
  ASSERT_TRUE(verified.ok()) << verified.error().message();
  EXPECT_EQ(verified->verification, Verification::Attestation);

  // The asset comes with the digest of exactly its bytes.
  auto asset = core::block_on(source->asset("v1.1.1", "rozovu", nullptr)).take();
  ASSERT_TRUE(asset.ok()) << asset.error().message();
  EXPECT_EQ(asset->bytes, artifact);
  EXPECT_EQ(asset->sha256, hex::encode(edges::make_openssl_signature_checks()->sha256(artifact)));

  // No directory exists for this tag, so the run stops at the asset, and the message carries the
  // path that could not be opened.
  auto missing = run(*source, seam_trust(), "v9.9.9");
  EXPECT_EQ(missing.error().message(), "could not download rozovu v9.9.9 from quorvel/quorvel: $QUORVEL_RELEASE_DIR: could not open " +
                                           scratch.path() + "/v9.9.9/rozovu: No such file or directory (os error 2)");

  // Caps: exactly the cap is read, one byte more is refused.
  write_file(scratch / "v2/SHA256SUMS", std::string(kChecksumsCap, 'a'));
  // The text is not a valid checksum list and is still returned: reading checks the size and the
  // encoding, and the lines are interpreted later by the verifier.
  auto at_cap = core::block_on(source->checksums("v2")).take();
  EXPECT_TRUE(at_cap.ok());
  write_file(scratch / "v2/SHA256SUMS", std::string(kChecksumsCap + 1, 'a'));
  auto over = core::block_on(source->checksums("v2")).take();
  // 1048576 is kChecksumsCap itself, 1024 * 1024; the message names the limit, not the size of the
  // file.
  EXPECT_EQ(over.error().message(), "$QUORVEL_RELEASE_DIR: " + scratch.path() + "/v2/SHA256SUMS is over 1048576 bytes");
  // The bytes ff and fe cannot occur in UTF-8, so a checksum file holding them is refused
  // outright.
  write_file(scratch / "v2/SHA256SUMS", "\xff\xfe  rozovu\n");
  auto not_text = core::block_on(source->checksums("v2")).take();
  EXPECT_EQ(not_text.error().message(), "$QUORVEL_RELEASE_DIR: SHA256SUMS is not UTF-8");
  // A bundle is treated differently from the checksums: the bad byte is replaced, not refused. ff
  // becomes U+FFFD, the three bytes EF BF BD, and the rest of the text is unchanged.
  write_file(scratch / "v2/rozovu.sigstore.json", "{\"a\":\"\xff\"}");
  auto lossy = core::block_on(source->attestations("v2", "")).take();
  // An ASSERT, because the next line indexes the list.
  ASSERT_EQ(lossy.bundles.size(), 1u);
  EXPECT_EQ(lossy.bundles[0], "{\"a\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace quorvel::rozovu
