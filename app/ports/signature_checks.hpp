// Port: the cryptography a bundle's verification needs (hashes, signature
// checks, certificate parsing and chains, certificate transparency, signed
// timestamps). Every input is untrusted bytes; every failure is a text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/result.hpp"
#include "domain/sigstore/time_text.hpp"
#include "domain/sigstore/trusted_root.hpp"

namespace quorvel {

// What verification reads of a signing certificate.
struct CertificateFacts {
  sigstore::Micros not_before = 0;
  sigstore::Micros not_after = 0;
  std::vector<std::string> san_uris;     // URI and e-mail subject alternative names
  std::optional<std::string> issuer;     // the OIDC issuer extension (1.3.6.1.4.1.57264.1.8, else .1.1)
  std::string public_key;                // DER SubjectPublicKeyInfo
  bool self_signed = false;
  bool is_ca = false;
};

class SignatureChecks {
 public:
  virtual ~SignatureChecks() = default;
  virtual std::string sha256(std::string_view bytes) = 0;
  virtual std::string sha512(std::string_view bytes) = 0;
  virtual Result<CertificateFacts> certificate(std::string_view der) = 0;
  // `signature` over `message` by the key (DER SubjectPublicKeyInfo); the
  // hash follows the key (SHA-256 for P-256 and RSA, SHA-384 for P-384,
  // SHA-512 for P-521, none for Ed25519).
  virtual Result<void> verify(std::string_view public_key, std::string_view signature, std::string_view message) = 0;
  // Whether `leaf` chains to the last certificate of `authority` (leaf-most
  // first; the others are intermediates) with every certificate valid at
  // `at`. Gives the DER of the leaf's issuer.
  virtual Result<std::string> chain(std::string_view leaf, const std::vector<std::string>& authority,
                                    sigstore::Micros at) = 0;
  // Whether the leaf carries a valid embedded SCT from one of `logs`,
  // judged at `now`.
  virtual Result<void> embedded_sct(std::string_view leaf, std::string_view issuer,
                                    const std::vector<sigstore::TrustedLog>& logs, sigstore::Micros now) = 0;
  // Verifies an RFC 3161 response over `data` against one timestamp
  // authority; gives the time it vouches for.
  virtual Result<sigstore::Micros> timestamp(std::string_view response, std::string_view data,
                                             const sigstore::TrustedAuthority& authority) = 0;
};

}  // namespace quorvel
