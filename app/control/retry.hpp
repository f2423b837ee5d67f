// The retry policy shared by every AWS call: only Retryable failures are
// retried, at most five times, after exponential delays with jitter.
#pragma once

#include <optional>

#include "app/control/control_transport.hpp"
#include "app/ports/clock.hpp"
#include "domain/duration.hpp"

namespace quorvel::control {

struct RetryPolicy {
  int max_retries = 5;
  Duration first_delay = Duration::from_millis(200);
  double factor = 2.0;
  Duration cap = Duration::from_secs(20);
};

class Backoff {
 public:
  explicit Backoff(RetryPolicy policy = {}) : policy_(policy) {}
  // The next delay (base plus base × `fraction`, fraction in [0, 1)), or none
  // once the retries are used up.
  std::optional<Duration> next(double fraction);
  // The same with a fresh random fraction.
  std::optional<Duration> next();

 private:
  RetryPolicy policy_;
  int retries_ = 0;
  double base_secs_ = 0;
};

// A fresh uniform fraction in [0, 1) from a fast per-thread generator.
double jitter_fraction();

// Sends until a reply with a 2xx status (its body is returned), a failure that
// is not Retryable, or the retries are used up (the last failure is returned).
rt::Task<Result<std::string>> send_with_retry(ControlTransport& transport, const ControlRequest& request, Clock& clock);

// Runs `attempt` (one try, giving a Result) under the same policy.
template <class Attempt>
auto retry_retryable(Attempt attempt, Clock& clock) -> decltype(attempt()) {
  Backoff backoff;
  for (;;) {
    auto result = co_await attempt();
    if (result.ok() || result.error().kind() != ErrorKind::Retryable) co_return result;
    auto delay = backoff.next();
    if (!delay) co_return result;
    co_await clock.sleep(*delay);
  }
}

}  // namespace quorvel::control
