// Verifies a sigstore bundle against trust material, an artifact and an
// identity policy, with no network access: every proof (certificate chain,
// SCT, log entry, inclusion proof, checkpoint, signed timestamps) is checked
// from the bundle's own contents.
//
// Failures start with the name of the check that failed: "bundle:",
// "certificate:", "sct:", "tlog:", "checkpoint:", "timestamp:",
// "signature:", "digest:" or "identity:".
#pragma once

#include <string>
#include <string_view>

#include "app/ports/signature_checks.hpp"
#include "domain/result.hpp"
#include "domain/sigstore/trusted_root.hpp"

namespace quorvel::sigstore {

// The signer a bundle must name, both matched exactly.
struct IdentityPolicy {
  std::string identity;  // a subject alternative name of the signing certificate
  std::string issuer;    // the OIDC issuer extension
};

// What a verified bundle signs.
struct VerifiedContent {
  bool is_envelope = false;  // a DSSE envelope (else a plain message signature)
  std::string payload_type;  // envelope only
  std::string payload;       // envelope only
};

// The artifact a bundle is checked against: its bytes, and their SHA-256
// (32 bytes) when the caller took it already, as the bytes arrived, so that
// a large artifact is not read again for it. An empty `sha256` is taken here.
struct Artifact {
  std::string_view bytes;
  std::string sha256;
};

// `now` judges whether a log's or an SCT's time lies in the future; the
// signing certificate is judged at the times the logs and timestamp
// authorities vouch for, never at `now`.
Result<VerifiedContent> verify_bundle(SignatureChecks& crypto, const TrustedRoot& root, std::string_view bundle,
                                      const Artifact& artifact, const IdentityPolicy& policy, Micros now);
Result<VerifiedContent> verify_bundle(SignatureChecks& crypto, const TrustedRoot& root, std::string_view bundle,
                                      std::string_view artifact, const IdentityPolicy& policy, Micros now);

}  // namespace quorvel::sigstore
