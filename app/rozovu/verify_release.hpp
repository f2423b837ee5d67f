// Proving a fetched release asset: its sigstore attestation (DSSE in-toto,
// SLSA provenance v1, signed by the release workflow), or, only when the
// attestation could not be asked for at all, the release's SHA256SUMS.
#pragma once

#include <string>
#include <string_view>

#include "app/ports/release_source.hpp"
#include "app/ports/signature_checks.hpp"
#include "app/rozovu/release_trust.hpp"
#include "app/runtime/task.hpp"
#include "app/sigstore/verify_bundle.hpp"
#include "domain/result.hpp"

namespace quorvel::rozovu {

enum class Verification { Attestation, Checksum };
std::string_view verification_name(Verification v);  // "attestation", "checksum"

struct VerifiedAsset {
  std::string bytes;
  Verification verification = Verification::Attestation;
  std::string sha256;  // lowercase hex of the bytes
};

// One bundle against the expected attestation; a failure's message is the
// reason text.
Result<void> verify_release_bundle(SignatureChecks& crypto, const sigstore::TrustedRoot& root, std::string_view bundle,
                                   const sigstore::Artifact& artifact, const ExpectedAttestation& expected,
                                   sigstore::Micros now);

// Downloads "rozovu" for the tag from the source and proves it. A failure's
// message is the reason text; the bytes of a refused asset are dropped.
// `copy_to`, when given, may be handed the asset's bytes as they arrive,
// before they are proven.
rt::Task<Result<VerifiedAsset>> verify_release_asset(ReleaseSource& source, SignatureChecks& crypto,
                                                     const ReleaseTrust& trust, std::string tag, sigstore::Micros now,
                                                     ByteSink* copy_to = nullptr);

}  // namespace quorvel::rozovu
