// The pinned rate table: the published DazodUVe prices of one region, as read
// from the public Lambda pricing page on one day, and when they go stale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/cost/calendar_date.hpp"
#include "domain/decimal.hpp"
#include "domain/duration.hpp"
#include "domain/region.hpp"

namespace quorvel::cost {

// A table older than this many days is stale.
inline constexpr std::int64_t kStaleAfterDays = 90;
// Seconds and hours in a billing month (730 hours).
inline constexpr std::uint64_t kSecondsPerMonth = 2'628'000;
inline constexpr std::uint64_t kHoursPerMonth = 730;

class RateTable {
 public:
  // The only way to obtain a table.
  static RateTable pinned();

  const std::string& source_url() const { return source_url_; }
  const Region& region() const { return region_; }
  // Snapshot storage bills at least this long, however briefly a snapshot exists.
  quorvel::Duration minimum_retention() const { return minimum_retention_; }
  double minimum_retention_seconds() const { return minimum_retention_.as_secs_f64(); }
  // Dollars per vCPU-second, GB-second, GB-month, and per GB read or written.
  const Decimal& vcpu_second() const { return vcpu_second_; }
  const Decimal& gb_second() const { return gb_second_; }
  const Decimal& storage_gb_month() const { return storage_gb_month_; }
  const Decimal& snapshot_read_gb() const { return snapshot_read_gb_; }
  const Decimal& snapshot_write_gb() const { return snapshot_write_gb_; }
  CalendarDate retrieved() const { return retrieved_; }

  // Facts of the table rather than fields: billing is per second with no
  // per-request charge, vCPU and memory are separate lines, there is no free
  // tier, and no minimum billing increment is published.
  static Decimal per_request() { return Decimal(); }
  static constexpr bool bills_vcpu_and_memory_separately() { return true; }
  static constexpr bool free_tier() { return false; }
  static constexpr std::optional<std::uint64_t> minimum_billing_increment_sec() { return std::nullopt; }

  // Days from `retrieved` to `today`; negative for a clock behind the table.
  std::int64_t age_days(CalendarDate today) const { return today.days_since(retrieved_); }
  // The staleness warning, or none while the table is at most 90 days old.
  std::optional<std::string> staleness(CalendarDate today) const;

  // RateTable(region="us-east-1", retrieved="2026-08-07")
  std::string repr() const;

 private:
  RateTable() = default;

  std::string source_url_;
  Region region_ = Region::us_east_1();
  quorvel::Duration minimum_retention_;
  Decimal vcpu_second_;
  Decimal gb_second_;
  Decimal storage_gb_month_;
  Decimal snapshot_read_gb_;
  Decimal snapshot_write_gb_;
  CalendarDate retrieved_;
};

}  // namespace quorvel::cost
