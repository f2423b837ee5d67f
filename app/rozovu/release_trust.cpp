/*
 * Builds the exact strings an attestation must carry for a tag, and parses the embedded Sigstore
 * root that such attestations are checked against.
 */
#include "app/rozovu/release_trust.hpp"

#include "app/rozovu/embedded_trusted_root.hpp"

namespace quorvel::rozovu {

std::string release_identity(std::string_view web_address, std::string_view repository, std::string_view tag) {
  std::string out(web_address);
  out += '/';
  out += repository;
  out += '/';
  out += kWorkflowPath;
  out += "@refs/tags/";
  out += tag;
  return out;
}

// The repository is always kReleaseRepository; only the web address and the issuer follow `trust`,
// so those are what a test can vary.
ExpectedAttestation expected_attestation(const ReleaseTrust& trust, std::string_view tag) {
  return {release_identity(trust.web_address, kReleaseRepository, tag), trust.issuer, std::string(kSlsaProvenanceV1)};
}

Result<ReleaseTrust> built_in_trust() {
  auto root = sigstore::parse_trusted_root(embedded_trusted_root());
  if (!root) return Error(ErrorKind::Platform, "the embedded Sigstore trusted root: " + root.error().message());
  ReleaseTrust trust;
  trust.root = std::move(root).value();
  return trust;
}

}  // namespace quorvel::rozovu
