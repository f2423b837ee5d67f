// The cost model's duration: seconds that say whether a clock read them
// ("measured") or someone assumed them ("projected").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "domain/decimal.hpp"
#include "domain/duration.hpp"
#include "domain/result.hpp"

namespace quorvel::cost {

enum class Provenance : std::uint8_t {
  Measured = 0,   // a clock ran and this is what it read
  Projected = 1,  // an estimate's input, or a documented minimum nobody timed
};

// "measured" or "projected".
std::string_view provenance_name(Provenance provenance);

// What every seconds argument of the cost model adds to the shared refusal.
inline constexpr std::string_view kCostSecondsSuffix =
    ", and a negative one would silently produce a credit on the report";

class CostDuration {
 public:
  CostDuration(Provenance provenance, quorvel::Duration time) : provenance_(provenance), time_(time) {}

  // Float seconds, refused when not finite, negative, or 2^64 or more.
  static Result<CostDuration> measured(double seconds);
  static Result<CostDuration> projected(double seconds);
  static Result<CostDuration> from_seconds(Provenance provenance, double seconds);

  Provenance provenance() const { return provenance_; }
  bool is_measured() const { return provenance_ == Provenance::Measured; }
  quorvel::Duration time() const { return time_; }
  bool is_zero() const { return time_.secs == 0 && time_.nanos == 0; }
  // Seconds plus nanoseconds / 10^9, lossy.
  double seconds() const { return time_.as_secs_f64(); }
  // The same, exact: 3600 s is 3600, 1.5 s is 1.5.
  Decimal decimal_seconds() const;

  // "3600s (measured)", "1.5s (projected)"
  std::string to_string() const;
  // Duration(seconds=3600, provenance="measured")
  std::string repr() const;

  friend bool operator==(const CostDuration&, const CostDuration&) = default;

 private:
  Provenance provenance_;
  quorvel::Duration time_;
};

}  // namespace quorvel::cost
