// How tunnel connections end and what a stopped tunnel reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/error.hpp"

namespace quorvel::tunnel {

// The ends of one connection. Clean ends are neither counted nor listed.
struct Clean {};
struct Refused {
  std::uint16_t code;
  std::string reason;
};
struct Truncated {
  std::optional<std::uint16_t> code;
};
struct Unproven {};
struct Failed {
  Error error;
};
using ConnectionOutcome = std::variant<Clean, Refused, Truncated, Unproven, Failed>;

// The record of a connection that did not end clean.
struct ConnectionEnd {
  std::string peer;  // "host:port", an IPv6 host in brackets
  std::string kind;  // "refused", "truncated", "unproven" or "failed"
  std::optional<std::uint16_t> code;
  std::string detail;

  friend bool operator==(const ConnectionEnd&, const ConnectionEnd&) = default;
};

// Why a listener stopped accepting.
struct ServeEnd {
  enum class Why : std::uint8_t { Stopped, Limit, ListenerFailed } why = Why::Stopped;
  std::string reason;  // ListenerFailed only
  // "stopped", "limit" or "listener-failed: {reason}".
  std::string text() const;
  friend bool operator==(const ServeEnd&, const ServeEnd&) = default;
};

struct TunnelReport {
  std::uint32_t served = 0;
  std::uint32_t refused = 0;
  std::uint32_t truncated = 0;
  std::uint32_t unproven = 0;
  std::uint64_t proxy_token_mints = 0;
  ServeEnd stopped;
  std::vector<ConnectionEnd> ended;

  // Counts one finished connection and lists it unless it ended clean.
  void record(const std::string& peer, const ConnectionOutcome& outcome);

  friend bool operator==(const TunnelReport&, const TunnelReport&) = default;
};

// The messages of connections the loop itself ended.
inline constexpr const char* kCutMessage = "the connection was cut when its loop stopped";
std::string crashed_message(const std::string& why);

}  // namespace quorvel::tunnel
