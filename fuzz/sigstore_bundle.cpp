// Bundle verification against the built-in trust material: whatever the
// bytes, a bundle either verifies or is refused with a text that names the
// check that refused it. The first byte picks the artifact the bundle is
// checked against, so the digest and signature checks see both outcomes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/rozovu/embedded_trusted_root.hpp"
#include "app/sigstore/verify_bundle.hpp"
#include "edges/crypto/openssl_signature_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  static auto checks = edges::make_openssl_signature_checks();
  static auto root = sigstore::parse_trusted_root(rozovu::embedded_trusted_root());
  if (!root.ok()) std::abort();
  if (size == 0) return 0;
  // The conformance suite's default artifact, which most seeds sign.
  static const std::string artifacts[] = {
      "DO NOT MODIFY ME!\n\nthis is \"a.txt\", a sample input for sigstore-conformance's test suite.\n\nDO NOT MODIFY ME!\n",
      "", std::string(64, 'a')};
  std::string_view artifact = artifacts[data[0] % 3];
  std::string_view bundle(reinterpret_cast<const char*>(data + 1), size - 1);
  const sigstore::IdentityPolicy policy{
      "https://github.com/sigstore-conformance/extremely-dangerous-public-oidc-beacon/.github/workflows/"
      "extremely-dangerous-oidc-beacon.yml@refs/heads/main",
      "https://token.actions.githubusercontent.com"};
  auto result = sigstore::verify_bundle(*checks, *root, bundle, artifact, policy, 1'765'000'000'000'000);
  if (!result.ok()) {
    const std::string& text = result.error().message();
    static constexpr std::string_view kChecks[] = {"bundle:", "certificate:", "sct:", "tlog:", "checkpoint:",
                                                   "timestamp:", "signature:", "digest:", "identity:"};
    bool named = false;
    for (auto check : kChecks) named = named || text.starts_with(check);
    if (!named) std::abort();
  }
  return 0;
}
