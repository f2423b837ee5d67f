// The system implementation of the Adapters port.
#pragma once

#include "app/ports/adapters.hpp"

namespace quorvel::edges {

// Hands out session backends and clocks, each a new object that its caller owns, and writes
// warnings to standard error; it keeps no state itself.
class SystemAdapters final : public Adapters {
 public:
  std::string debug() const override { return "SystemAdapters"; }
  Result<std::unique_ptr<SessionBackend>> http_backend(std::string_view endpoint,
                                                       std::optional<Duration> request_timeout) override;
  std::unique_ptr<Clock> clock() override;
  void warn(std::string_view text) override;
};

}  // namespace quorvel::edges
