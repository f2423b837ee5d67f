// The trusted-root parser: whatever the bytes, it gives trust material within
// its caps or a refusal with a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "domain/sigstore/trusted_root.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::sigstore;
  auto root = parse_trusted_root(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!root.ok()) {
    if (root.error().message().empty()) std::abort();
    return 0;
  }
  if (root->tlogs.size() > kMaxTrustedRootEntries || root->ctlogs.size() > kMaxTrustedRootEntries ||
      root->certificate_authorities.size() > kMaxTrustedRootEntries ||
      root->timestamp_authorities.size() > kMaxTrustedRootEntries)
    std::abort();
  for (const auto& ca : root->certificate_authorities)
    if (ca.chain.empty()) std::abort();
  return 0;
}
