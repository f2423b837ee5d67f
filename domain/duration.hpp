// Durations and wall-clock instants as whole seconds plus nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvel {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1,000,000,000

  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  constexpr double as_secs_f64() const { return static_cast<double>(secs) + nanos / 1e9; }
  // Saturates at the largest nanosecond count std::chrono can hold.
  std::chrono::nanoseconds to_chrono() const {
    constexpr std::uint64_t kMaxSecs = 9'223'372'035ULL;
    if (secs >= kMaxSecs) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
  }
  static Duration from_chrono(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return {};
    auto n = static_cast<std::uint64_t>(d.count());
    return {n / 1'000'000'000ULL, static_cast<std::uint32_t>(n % 1'000'000'000ULL)};
  }
  // The longest a Duration holds: what a sum that would not fit gives.
  static constexpr Duration max() { return {UINT64_MAX, 999'999'999}; }

  // The sum, saturating at max().
  friend constexpr Duration operator+(Duration a, Duration b) {
    if (a.secs > UINT64_MAX - b.secs) return max();
    Duration sum{a.secs + b.secs, a.nanos + b.nanos};
    if (sum.nanos >= 1'000'000'000U) {
      if (sum.secs == UINT64_MAX) return max();
      sum.secs += 1;
      sum.nanos -= 1'000'000'000U;
    }
    return sum;
  }
  // The difference, or zero where `b` is the longer: how long since `b` at
  // `a`, or how much is left of `a` at `b`.
  friend constexpr Duration operator-(Duration a, Duration b) {
    if (a <= b) return {};
    Duration left{a.secs - b.secs, 0};
    if (a.nanos >= b.nanos) {
      left.nanos = a.nanos - b.nanos;
    } else {
      left.secs -= 1;
      left.nanos = a.nanos + 1'000'000'000U - b.nanos;
    }
    return left;
  }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
  friend constexpr bool operator==(const Duration&, const Duration&) = default;
};

// Wall-clock time since the UNIX epoch.
struct UnixTime {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend constexpr auto operator<=>(const UnixTime&, const UnixTime&) = default;
  friend constexpr bool operator==(const UnixTime&, const UnixTime&) = default;
};

}  // namespace quorvel
