// A sigstore bundle: the signed content (a message signature or a DSSE
// envelope) and the material that proves it (the signing certificate, log
// entries, signed timestamps), decoded from its JSON form with every binary
// member base64-decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/result.hpp"

namespace quorvel::sigstore {

// Caps of one bundle.
inline constexpr std::size_t kMaxBundleBytes = 1'048'576;
inline constexpr std::size_t kMaxBundleItems = 32;  // certificates, log entries, timestamps, signatures

enum class BundleVersion : std::uint8_t { V01, V02, V03 };

struct InclusionProof {
  std::int64_t log_index = 0;
  std::int64_t tree_size = 0;
  std::string root_hash;
  std::vector<std::string> hashes;
  std::optional<std::string> checkpoint;  // the note's text
};

struct LogEntry {
  std::int64_t log_index = 0;
  std::string log_id;
  std::string kind;
  std::string version;
  std::optional<std::int64_t> integrated_time;
  std::optional<std::string> signed_entry_timestamp;
  std::optional<InclusionProof> proof;
  std::string body;         // the canonicalized body's bytes
  std::string body_base64;  // standard base64 with padding, as the log signed it
};

struct MessageSignature {
  std::optional<std::string> digest_algorithm;  // "SHA2_256", ...
  std::string digest;
  std::string signature;
};

struct Envelope {
  std::string payload;
  std::string payload_type;
  std::vector<std::string> signatures;
};

struct Bundle {
  BundleVersion version = BundleVersion::V03;
  std::vector<std::string> certificates;  // DER, the signing certificate first
  bool has_public_key = false;            // signed with a key named by hint, no certificate
  std::vector<LogEntry> entries;
  std::vector<std::string> timestamps;    // DER RFC 3161 responses
  std::optional<MessageSignature> message;
  std::optional<Envelope> envelope;
};

// Failures read "bundle: {what}".
Result<Bundle> parse_bundle(std::string_view text);

}  // namespace quorvel::sigstore
