// The trust material a bundle is verified against: transparency logs,
// certificate authorities, certificate-transparency logs and timestamp
// authorities, each valid over a time range.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/result.hpp"
#include "domain/sigstore/time_text.hpp"

namespace quorvel::sigstore {

inline constexpr std::string_view kTrustedRootMediaType = "application/vnd.dev.sigstore.trustedroot+json;version=0.1";
// Caps of one trusted root document.
inline constexpr std::size_t kMaxTrustedRootBytes = 1'048'576;
inline constexpr std::size_t kMaxTrustedRootEntries = 32;

struct TimeRange {
  Micros start = 0;
  std::optional<Micros> end;  // inclusive; none: open
  bool contains(Micros t) const { return t >= start && (!end || t <= *end); }
};

// A log (transparency or certificate-transparency) and its key.
struct TrustedLog {
  std::string base_url;
  std::string public_key;  // DER SubjectPublicKeyInfo
  std::string key_details;
  std::string log_id;      // bytes
  TimeRange valid;
};

// A certificate authority or a timestamp authority: its chain, leaf-most
// first, as DER.
struct TrustedAuthority {
  std::string uri;
  std::vector<std::string> chain;
  TimeRange valid;
};

struct TrustedRoot {
  std::vector<TrustedLog> tlogs;
  std::vector<TrustedAuthority> certificate_authorities;
  std::vector<TrustedLog> ctlogs;
  std::vector<TrustedAuthority> timestamp_authorities;
};

// Parses a trusted root document. Refused: another media type, a document
// over its cap, more than kMaxTrustedRootEntries entries in a list, bad
// base64 or times, a log ID that occurs twice ("duplicate Rekor log ID: {}"
// for the transparency logs, "duplicate trusted log ID: {}" for the
// certificate-transparency logs), and an authority with no certificates
// ("trusted authority has an empty certificate chain").
Result<TrustedRoot> parse_trusted_root(std::string_view document);

}  // namespace quorvel::sigstore
