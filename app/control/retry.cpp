/*
 * Works out retry delays and sends control requests through them. Backoff keeps the growing base
 * delay, jitter_fraction spreads the waits, and send_with_retry turns a reply into a body or a
 * classified error, whose kind decides whether another attempt follows.
 */
#include "app/control/retry.hpp"

#include <algorithm>
#include <cstdint>
#include <random>

#include "app/control/classify.hpp"
#include "domain/result.hpp"
#include "domain/validation.hpp"

namespace quorvel::control {

// The default policy with fraction 0 gives 0.2, 0.4, 0.8, 1.6 and 3.2 s, then none. The cap limits
// the base and not the jittered delay: a base of 20 s with fraction 0.5 waits 30 s.
std::optional<Duration> Backoff::next(double fraction) {
  if (retries_ >= policy_.max_retries) return std::nullopt;
  const double cap = policy_.cap.as_secs_f64();
  if (retries_ == 0) {
    base_secs_ = policy_.first_delay.as_secs_f64();
  } else if (base_secs_ < cap) {
    base_secs_ = std::min(base_secs_ * policy_.factor, cap);
  }
  ++retries_;
  const double delay = base_secs_ + base_secs_ * fraction;
  // Seconds become a duration by the one rule that refuses what no duration
  // holds (NaN, negative, 2^64 s and more); such a delay waits the cap.
  auto exact = seconds_to_duration(delay);
  return exact.ok() ? exact.value() : policy_.cap;
}

std::optional<Duration> Backoff::next() { return next(policy_.jitter ? jitter_fraction() : 0.0); }

double jitter_fraction() {
  thread_local std::uint64_t state = [] {
    std::random_device device;
    std::uint64_t seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    // Zero is a fixed point of the shifts below, so a zero seed would give fraction 0 forever.
    return seed == 0 ? 0x9E3779B97F4A7C15ULL : seed;
  }();
  // xorshift64*: plenty for spreading retries.
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  const std::uint64_t r = state * 0x2545F4914F6CDD1DULL;
  // The top 53 bits fit a double exactly, so the result stays below 1.
  return static_cast<double>(r >> 11) * 0x1.0p-53;
}

// Not a coroutine itself: the returned task refers to the caller's transport, request and clock,
// which must outlive it.
rt::Task<Result<std::string>> send_with_retry(ControlTransport& transport, const ControlRequest& request,
                                              Clock& clock) {
  return retry_retryable(
      [&]() -> rt::Task<Result<std::string>> {
        auto sending = transport.send_json(request);
        QV_CO_TRY(reply, co_await sending);
        if (reply.status >= 200 && reply.status <= 299) co_return std::move(reply.body);
        co_return classify_service_error(request.operation, reply);
      },
      clock);
}

}  // namespace quorvel::control
