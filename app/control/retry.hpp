// The retry policy shared by every AWS call: only Retryable failures are
// retried, at most five times, after exponential delays with jitter. Callers
// with their own rules (the credential providers) state them as a policy and
// use the same combinator.
#pragma once

#include <optional>

#include "app/ports/clock.hpp"
#include "app/ports/control_transport.hpp"
#include "domain/duration.hpp"

namespace quorvel::control {

struct RetryPolicy {
  int max_retries = 5;
  Duration first_delay = Duration::from_millis(200);
  double factor = 2.0;
  Duration cap = Duration::from_secs(20);
  // Adds up to one more delay's worth at random; without it the delays are exact.
  bool jitter = true;
};

class Backoff {
 public:
  explicit Backoff(RetryPolicy policy = {}) : policy_(policy) {}
  // The next delay (base plus base × `fraction`, fraction in [0, 1)), or none
  // once the retries are used up.
  std::optional<Duration> next(double fraction);
  // The same with a fresh random fraction (zero when the policy has no jitter).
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

// Runs `attempt` (one try) again while `again(result)` says so and the
// policy has retries left, sleeping on `clock` in between; the last result is
// returned.
template <class Attempt, class Again>
auto retry_while(Attempt attempt, Again again, Clock& clock, RetryPolicy policy = {}) -> decltype(attempt()) {
  Backoff backoff(policy);
  for (;;) {
    auto trying = attempt();
    auto result = co_await trying;
    if (!again(result)) co_return result;
    auto delay = backoff.next();
    if (!delay) co_return result;
    auto pause = clock.sleep(*delay);
    co_await pause;
  }
}

// Runs `attempt` (one try, giving a Result) again while it fails Retryable.
template <class Attempt>
auto retry_retryable(Attempt attempt, Clock& clock, RetryPolicy policy = {}) -> decltype(attempt()) {
  return retry_while(
      std::move(attempt), [](const auto& result) { return !result.ok() && result.error().kind() == ErrorKind::Retryable; },
      clock, policy);
}

}  // namespace quorvel::control
