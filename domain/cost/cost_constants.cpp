/*
 * Gathers the cost model's fixed numbers and closed name lists into one plain struct, reading them
 * from the constants and name functions that define them, so no spelling is repeated here.
 */
#include "domain/cost/cost_constants.hpp"

#include "domain/cost/cost_duration.hpp"
#include "domain/cost/line_pricing.hpp"
#include "domain/cost/phase.hpp"
#include "domain/cost/rate_table.hpp"
#include "domain/cost/size_class.hpp"

namespace quorvel::cost {

CostConstants cost_constants() {
  CostConstants c;
  c.seconds_per_month = std::to_string(kSecondsPerMonth);
  c.hours_per_month = std::to_string(kHoursPerMonth);
  c.stale_after_days = kStaleAfterDays;
  // Comes from the pinned table; a report built on other rates falls back to that table's own
  // minimum instead.
  c.minimum_retention_seconds = RateTable::pinned().minimum_retention_seconds();
  c.provenances = {std::string(provenance_name(Provenance::Measured)),
                   std::string(provenance_name(Provenance::Projected))};
  for (Phase p : all_phases()) c.phases.emplace_back(phase_name(p));
  for (BillingLine l : all_billing_lines()) c.billing_lines.emplace_back(billing_line_name(l));
  for (SizeClass s : SizeClass::all()) c.size_classes.emplace_back(s.baseline_mib(), s.describe());
  return c;
}

std::string_view build_unpriced_reason() { return kImageBuildUnpricedReason; }

}  // namespace quorvel::cost
