// Wire records that both the trusted root and a bundle carry, read through
// the JSON reader under the same names.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/json/reader.hpp"

namespace quorvel::sigstore::wire {

struct RawBytesW {
  std::string rawBytes;
  static constexpr std::string_view kJsonName = "RawBytes";
  static constexpr auto json_members() { return std::tuple{json::member("rawBytes", &RawBytesW::rawBytes)}; }
};

struct ChainW {
  std::vector<RawBytesW> certificates;
  static constexpr std::string_view kJsonName = "X509CertificateChain";
  static constexpr auto json_members() { return std::tuple{json::member("certificates", &ChainW::certificates)}; }
};

struct LogIdW {
  std::string keyId;
  static constexpr std::string_view kJsonName = "LogId";
  static constexpr auto json_members() { return std::tuple{json::member("keyId", &LogIdW::keyId)}; }
};

}  // namespace quorvel::sigstore::wire
