// What a release proof must show: the release workflow's identity on the
// code host, the code host's workflow token issuer, SLSA provenance v1, all
// checked against trust material built into the library.
#pragma once

#include <string>
#include <string_view>

#include "domain/result.hpp"
#include "domain/sigstore/trusted_root.hpp"

namespace quorvel::rozovu {

// The deployment's code host and release repository.
inline constexpr std::string_view kCodeHostWeb = "https://github.com";
inline constexpr std::string_view kCodeHostApi = "https://api.github.com/";
inline constexpr std::string_view kReleaseRepository = "quorvel/quorvel";
inline constexpr std::string_view kWorkflowIssuer = "https://token.actions.githubusercontent.com";
inline constexpr std::string_view kWorkflowPath = ".github/workflows/release.yml";
inline constexpr std::string_view kSlsaProvenanceV1 = "https://slsa.dev/provenance/v1";

// The trust a release is checked against. Only the test seam builds one with
// other values than the built-in ones.
struct ReleaseTrust {
  sigstore::TrustedRoot root;
  std::string web_address{kCodeHostWeb};  // of the identity, never where bytes come from
  std::string issuer{kWorkflowIssuer};
};

struct ExpectedAttestation {
  std::string identity;
  std::string issuer;
  std::string predicate_type;
};

// "{web}/{repository}/.github/workflows/release.yml@refs/tags/{tag}"
std::string release_identity(std::string_view web_address, std::string_view repository, std::string_view tag);
ExpectedAttestation expected_attestation(const ReleaseTrust& trust, std::string_view tag);

// The built-in trust: "the embedded Sigstore trusted root: {}" when the
// built-in document does not convert.
Result<ReleaseTrust> built_in_trust();

}  // namespace quorvel::rozovu
