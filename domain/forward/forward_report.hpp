// What one forwarded connection reports, and what a stopped port forward
// reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/error.hpp"
#include "domain/tunnel/report.hpp"

namespace quorvel::forward {

// A response of the VM passed on (counted once its body has gone through).
struct Exchange {
  std::uint16_t status;
  bool upgraded;
};
// The forward's 403 for a bad Host, or the endpoint proxy's 401, 403 or 502.
struct Refusal {
  std::string detail;
  std::uint16_t code;
};
using ForwardEvent = std::variant<Exchange, Refusal>;

struct ForwardOutcome {
  std::vector<ForwardEvent> events;
  std::optional<Error> error;  // set when the connection did not end clean
};

struct PortForwardReport {
  std::uint32_t served = 0;
  std::uint32_t refused = 0;
  std::uint32_t upgrades = 0;
  std::uint64_t proxy_token_mints = 0;
  tunnel::ServeEnd stopped;
  std::vector<tunnel::ConnectionEnd> ended;

  // Each refusal counted and listed, each upgrade counted, then the error
  // listed as "failed".
  void record(const std::string& peer, const ForwardOutcome& outcome);

  friend bool operator==(const PortForwardReport&, const PortForwardReport&) = default;
};

}  // namespace quorvel::forward
