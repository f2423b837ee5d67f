/*
 * Pairs a length of time with whether it was measured or assumed, and gives it as exact decimal
 * seconds or as text. Float input goes through from_seconds, so both named constructors refuse the
 * same values.
 */
#include "domain/cost/cost_duration.hpp"

#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::cost {

std::string_view provenance_name(Provenance provenance) {
  return provenance == Provenance::Measured ? "measured" : "projected";
}

Result<CostDuration> CostDuration::from_seconds(Provenance provenance, double seconds) {
  QV_TRY(time, seconds_to_duration(seconds, kCostSecondsSuffix));
  return CostDuration(provenance, time);
}

Result<CostDuration> CostDuration::measured(double seconds) { return from_seconds(Provenance::Measured, seconds); }

Result<CostDuration> CostDuration::projected(double seconds) { return from_seconds(Provenance::Projected, seconds); }

Decimal CostDuration::decimal_seconds() const {
  Decimal whole = Decimal::from_u64(time_.secs);
  if (time_.nanos == 0) return whole;
  // Below 2^64 seconds plus a fraction with at most nine digits: always fits.
  Decimal fraction = *Decimal::from_parts(time_.nanos, 9);
  return whole.add(fraction)->normalized();
}

std::string CostDuration::to_string() const {
  // Normalized here as well, since decimal_seconds() returns whole seconds without doing so.
  return decimal_seconds().normalized().to_string() + "s (" + std::string(provenance_name(provenance_)) + ")";
}

std::string CostDuration::repr() const {
  return "Duration(seconds=" + shortest_float(seconds()) + ", provenance=" + quote(provenance_name(provenance_)) + ")";
}

}  // namespace quorvel::cost
