// What a transparency log entry's body binds: the signed digest or payload
// hash, the signatures and the certificates that made them. Known kinds:
// hashedrekord 0.0.1 and 0.0.2, intoto 0.0.2, dsse 0.0.1.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/result.hpp"

namespace quorvel::sigstore {

struct BodySignature {
  std::string signature;    // bytes
  std::string certificate;  // DER
};

struct EntryBody {
  bool hashed = false;                     // a hashedrekord entry: `digest` is what was signed
  std::string digest_algorithm;            // "sha256" (lowercase)
  std::string digest;                      // bytes
  std::optional<std::string> payload_sha256_hex;  // intoto and dsse entries: SHA-256 of the payload
  std::vector<BodySignature> signatures;
};

// Parses `body` as an entry of `kind` and `version` (as the bundle names
// them; the body must name the same). Failures read "tlog: {what}".
Result<EntryBody> parse_entry_body(std::string_view body, std::string_view kind, std::string_view version);

// The DER of the first certificate of a PEM text; none when there is none.
std::optional<std::string> pem_certificate(std::string_view pem);

}  // namespace quorvel::sigstore
