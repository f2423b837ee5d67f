/*
 * Builds the one fixed set of prices and words the warning for when it has aged. Prices are
 * written as integer mantissas with a decimal scale, so no binary rounding enters them.
 */
#include "domain/cost/rate_table.hpp"

#include "domain/text.hpp"

namespace quorvel::cost {
namespace {

// The value is mantissa / 10^scale. The optional is dereferenced unchecked, so each constant needs
// a mantissa below 2^96 and a scale of at most 28.
Decimal rate(Decimal::Mantissa mantissa, std::uint32_t scale) { return *Decimal::from_parts(mantissa, scale); }

}  // namespace

RateTable RateTable::pinned() {
  RateTable t;
  t.source_url_ = "https://aws.amazon.com/lambda/pricing/";
  t.region_ = Region::us_east_1();
  t.minimum_retention_ = quorvel::Duration::from_secs(7 * 86400);
  t.vcpu_second_ = rate(276944, 10);        // 0.0000276944
  t.gb_second_ = rate(36667, 10);           // 0.0000036667
  t.storage_gb_month_ = rate(811111030, 10);  // 0.0811111030: 0.0001111111 per GB-hour x 730
  t.snapshot_read_gb_ = rate(155, 5);       // 0.00155
  t.snapshot_write_gb_ = rate(38, 4);       // 0.0038
  t.retrieved_ = CalendarDate(2026, 8, 7);
  return t;
}

std::optional<std::string> RateTable::staleness(CalendarDate today) const {
  std::int64_t days = age_days(today);
  // Day 90 is still fresh and day 91 is the first to warn; a negative age never warns.
  if (days <= kStaleAfterDays) return std::nullopt;
  return "rate table for " + std::string(region_.name()) + " was retrieved " + retrieved_.to_string() + ", " + std::to_string(days) +
         " days ago (stale after " + std::to_string(kStaleAfterDays) + ") \u2014 re-read " + source_url_ +
         " before trusting these figures";
}

std::string RateTable::repr() const {
  return "RateTable(region=" + quote(region_.name()) + ", retrieved=" + quote(retrieved_.to_string()) + ")";
}

}  // namespace quorvel::cost
