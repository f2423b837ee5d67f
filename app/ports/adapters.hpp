// Port: what sessions and control-plane clients need from the outside world.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/ports/clock.hpp"
#include "domain/duration.hpp"
#include "domain/result.hpp"

namespace quorvel {

// The guest daemon's HTTP client for one VM endpoint, owned by its session.
class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  // "https://" + endpoint unless it starts with "http://" or "https://", without trailing "/".
  virtual const std::string& base_url() const = 0;
  virtual std::optional<Duration> request_timeout() const = 0;
};

// The base address of a VM endpoint.
std::string session_base_url(std::string_view endpoint);

class Adapters {
 public:
  virtual ~Adapters() = default;
  virtual std::string debug() const = 0;
  virtual Result<std::unique_ptr<SessionBackend>> http_backend(std::string_view endpoint,
                                                               std::optional<Duration> request_timeout) = 0;
  virtual std::unique_ptr<Clock> clock() = 0;
  // One line to standard error; never fails.
  virtual void warn(std::string_view text) = 0;
};

}  // namespace quorvel
