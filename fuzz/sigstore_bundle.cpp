// Bundle verification against the built-in trust material: whatever the
// bytes, a bundle either verifies or is refused with a text that names the
// check that refused it. A bundle that verifies signs nothing new: its
// signed content is byte for byte that of one of the known-good seeds below
// (the same artifact, signature or envelope, and signing certificate), and
// every proof it carries (certificate, log entry with its signed timestamp
// and inclusion proof, signed time-stamp) is one that seed carries too; a
// proof may be left out (so may the message digest, which only names the
// artifact), none may be changed or added (what the log does not sign in a
// checkpoint, the signer's name and other signers' lines, aside). The first
// byte picks the artifact the bundle is checked against, so the digest and
// signature checks see both outcomes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rozovu/embedded_trusted_root.hpp"
#include "app/sigstore/verify_bundle.hpp"
#include "domain/sigstore/bundle.hpp"
#include "domain/sigstore/checkpoint.hpp"
#include "edges/crypto/openssl_signature_checks.hpp"

namespace {

using namespace quorvel;
using sigstore::Bundle;

// The seeds of fuzz/corpus/sigstore_bundle that verify, and the artifact each signs.
struct GoodSeed {
  std::string_view name;
  std::uint8_t artifact;
};
constexpr GoodSeed kGoodSeeds[] = {{"bundle-7", 0}, {"bundle-8", 0}, {"bundle-9", 0}, {"bundle-32", 0}};

// The conformance suite's default artifact, which most seeds sign.
const std::string kArtifacts[] = {
    "DO NOT MODIFY ME!\n\nthis is \"a.txt\", a sample input for sigstore-conformance's test suite.\n\nDO NOT MODIFY ME!\n",
    "", std::string(64, 'a')};

const sigstore::IdentityPolicy kPolicy{
    "https://github.com/sigstore-conformance/extremely-dangerous-public-oidc-beacon/.github/workflows/"
    "extremely-dangerous-oidc-beacon.yml@refs/heads/main",
    "https://token.actions.githubusercontent.com"};

constexpr sigstore::Micros kNow = 1'765'000'000'000'000;

SignatureChecks& checks() {
  static auto c = edges::make_openssl_signature_checks();
  return *c;
}

const sigstore::TrustedRoot& root() {
  static auto r = sigstore::parse_trusted_root(rozovu::embedded_trusted_root());
  if (!r.ok()) std::abort();
  return r.value();
}

// The same checkpoint as far as the log signs it: the same signed text, and
// every signature under the log's key hint one the seed carries too. The
// signer's name on a signature line and the lines of other signers are not
// signed by the log, and verification does not read them.
bool same_checkpoint(const std::optional<std::string>& a, const std::optional<std::string>& b, std::string_view hint) {
  if (a.has_value() != b.has_value()) return false;
  if (!a || *a == *b) return true;
  auto pa = sigstore::parse_checkpoint(*a);
  auto pb = sigstore::parse_checkpoint(*b);
  if (!pa || !pb || pa->signed_text != pb->signed_text) return false;
  for (const auto& sig : pa->signatures) {
    if (sig.key_hint != hint) continue;
    bool carried = false;
    for (const auto& other : pb->signatures)
      carried = carried || (other.key_hint == sig.key_hint && other.signature == sig.signature);
    if (!carried) return false;
  }
  return true;
}

bool same_proof(const sigstore::InclusionProof& a, const sigstore::InclusionProof& b, std::string_view hint) {
  return a.log_index == b.log_index && a.tree_size == b.tree_size && a.root_hash == b.root_hash &&
         a.hashes == b.hashes && same_checkpoint(a.checkpoint, b.checkpoint, hint);
}

// `e` is an entry of `seed`'s, with at most its proofs left out.
bool carried(const sigstore::LogEntry& e, const Bundle& seed) {
  for (const auto& s : seed.entries) {
    if (e.log_index != s.log_index || e.log_id != s.log_id || e.integrated_time != s.integrated_time ||
        e.body != s.body)
      continue;
    if (e.signed_entry_timestamp && e.signed_entry_timestamp != s.signed_entry_timestamp) continue;
    if (e.proof && !(s.proof && same_proof(*e.proof, *s.proof, std::string_view(e.log_id).substr(0, 4)))) continue;
    return true;
  }
  return false;
}

template <class T>
bool within(const std::vector<T>& items, const std::vector<T>& of) {
  for (const auto& item : items)
    if (std::find(of.begin(), of.end(), item) == of.end()) return false;
  return true;
}

bool signs_the_same(const Bundle& b, const Bundle& seed) {
  if (b.message.has_value() != seed.message.has_value() || b.envelope.has_value() != seed.envelope.has_value())
    return false;
  // The message digest only names the artifact (the signature is checked over
  // the artifact itself), so it may be left out as a proof may.
  if (b.message && ((b.message->digest_algorithm && b.message->digest != seed.message->digest) ||
                    b.message->signature != seed.message->signature))
    return false;
  if (b.envelope && (b.envelope->payload != seed.envelope->payload ||
                     b.envelope->payload_type != seed.envelope->payload_type ||
                     b.envelope->signatures != seed.envelope->signatures))
    return false;
  if (b.has_public_key != seed.has_public_key || b.certificates.empty() != seed.certificates.empty()) return false;
  if (!b.certificates.empty() && b.certificates.front() != seed.certificates.front()) return false;
  if (!within(b.certificates, seed.certificates) || !within(b.timestamps, seed.timestamps)) return false;
  for (const auto& e : b.entries)
    if (!carried(e, seed)) return false;
  return true;
}

struct Good {
  std::uint8_t artifact;
  Bundle bundle;
};

const std::vector<Good>& good_seeds() {
  static const std::vector<Good> seeds = [] {
    std::vector<Good> out;
    for (const GoodSeed& seed : kGoodSeeds) {
      std::ifstream in(std::string(QUORVEL_FUZZ_CORPUS) + "/sigstore_bundle/" + std::string(seed.name),
                       std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.empty()) std::abort();
      const std::string_view text = std::string_view(bytes).substr(1);
      // A seed listed as good that does not verify is a mistake in the list.
      if (!sigstore::verify_bundle(checks(), root(), text, kArtifacts[seed.artifact], kPolicy, kNow).ok())
        std::abort();
      out.push_back(Good{seed.artifact, sigstore::parse_bundle(text).value()});
    }
    return out;
  }();
  return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& good = good_seeds();
  if (size == 0) return 0;
  const std::uint8_t artifact = data[0] % 3;
  std::string_view bundle(reinterpret_cast<const char*>(data + 1), size - 1);
  auto result = sigstore::verify_bundle(checks(), root(), bundle, kArtifacts[artifact], kPolicy, kNow);
  if (!result.ok()) {
    const std::string& text = result.error().message();
    static constexpr std::string_view kChecks[] = {"bundle:", "certificate:", "sct:", "tlog:", "checkpoint:",
                                                   "timestamp:", "signature:", "digest:", "identity:"};
    bool named = false;
    for (auto check : kChecks) named = named || text.starts_with(check);
    if (!named) std::abort();
    return 0;
  }
  auto parsed = sigstore::parse_bundle(bundle);
  if (!parsed.ok()) std::abort();  // verified, so it parses
  const sigstore::VerifiedContent& content = result.value();
  if (content.is_envelope != parsed->envelope.has_value()) std::abort();
  if (parsed->envelope &&
      (content.payload != parsed->envelope->payload || content.payload_type != parsed->envelope->payload_type))
    std::abort();
  for (const Good& seed : good)
    if (seed.artifact == artifact && signs_the_same(parsed.value(), seed.bundle)) return 0;
  std::abort();
}
