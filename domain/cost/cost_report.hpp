// A cost report: one sandbox's lifecycle, or a plan for one, attributed to
// phases and billing lines, and its total. A pure function of its inputs, the
// rate table and the day it is built on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/cost/amount.hpp"
#include "domain/cost/calendar_date.hpp"
#include "domain/cost/cost_duration.hpp"
#include "domain/cost/line_item.hpp"
#include "domain/cost/phase.hpp"
#include "domain/cost/rate_table.hpp"
#include "domain/cost/size_class.hpp"
#include "domain/decimal.hpp"
#include "domain/result.hpp"

namespace quorvel::cost {

// What a report claims happened (or is planned). Absent means "did not happen".
struct ReportInputs {
  std::optional<CostDuration> running;
  std::optional<CostDuration> suspended;
  std::optional<CostDuration> image_build;
  std::optional<double> image_gb;               // no image storage when absent
  std::optional<CostDuration> image_retained;   // the minimum retention when absent
  std::uint32_t suspend_resume_cycles = 0;
  std::optional<double> snapshot_gb;            // the class's baseline GB when absent
  bool launched = false;
};

// An item with no estimate: why, and in which phase.
struct UnpricedEntry {
  std::string reason;
  Phase phase;
  friend bool operator==(const UnpricedEntry&, const UnpricedEntry&) = default;
};

// The sum of a report: exact when every item is priced, else at least the sum
// of the priced items (the floor), which cannot be read without its reasons.
class Total {
 public:
  Total(Decimal floor, std::vector<UnpricedEntry> unpriced) : floor_(floor), unpriced_(std::move(unpriced)) {}

  // The exact sum, or the floor of a lower bound.
  EstimatedUsd floor() const { return EstimatedUsd(floor_); }
  const Decimal& floor_amount() const { return floor_; }
  bool is_lower_bound() const { return !unpriced_.empty(); }
  const std::vector<UnpricedEntry>& unpriced_entries() const { return unpriced_; }
  // The unpriced items' reasons in report order; empty for an exact total.
  std::vector<std::string> unpriced_reasons() const;
  // The unpriced items' phase names, sorted, each once.
  std::vector<std::string> unpriced_phase_names() const;

  // "~$0.129200 (estimated)", or
  // "at least ~$0.037333 (estimated), plus 1 unpriced (image-build)"
  std::string to_string() const;
  // Total(floor="0.1292000800", is_lower_bound=false)
  std::string repr() const;

 private:
  Decimal floor_;
  std::vector<UnpricedEntry> unpriced_;
};

class CostReport {
 public:
  // Items always come in phase order; none is dropped for being zero. Fails
  // only on a size that cannot be converted (or a decimal overflow).
  static Result<CostReport> build(const ReportInputs& inputs, SizeClass size, const RateTable& rates,
                                  CalendarDate today, std::string label);

  const std::string& label() const { return label_; }
  SizeClass size() const { return size_; }
  const RateTable& rates() const { return rates_; }
  const std::vector<LineItem>& items() const { return items_; }
  std::vector<LineItem> priced() const;
  std::vector<LineItem> unpriced() const;
  const Total& total() const { return total_; }
  // No item is unpriced.
  bool complete() const { return !total_.is_lower_bound(); }
  // At least one item carries a duration and every duration carried is measured.
  bool fully_measured() const;
  // The table's staleness warning on the day the report was built.
  const std::optional<std::string>& staleness() const { return staleness_; }
  // The items of the phase named exactly `phase`, report order.
  Result<std::vector<LineItem>> by_phase(std::string_view phase) const;

  // Label line, dollars line, the warning when stale, one line per item, total line.
  std::string render() const;
  // CostReport(label="run", complete=true, fully_measured=false)
  std::string repr() const;
  // Compact JSON, keys in byte order at every level.
  std::string to_json() const;

 private:
  CostReport(std::string label, SizeClass size, RateTable rates, std::vector<LineItem> items,
             std::optional<std::string> staleness, Total total)
      : label_(std::move(label)),
        size_(size),
        rates_(std::move(rates)),
        items_(std::move(items)),
        staleness_(std::move(staleness)),
        total_(std::move(total)) {}

  std::string label_;
  SizeClass size_;
  RateTable rates_;
  std::vector<LineItem> items_;
  std::optional<std::string> staleness_;
  Total total_;
};

}  // namespace quorvel::cost
