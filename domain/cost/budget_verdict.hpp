// A cost report's total held against a ceiling the caller wrote as a decimal.
// A lower-bound total is judged by its floor, and the verdict says so.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/cost/amount.hpp"
#include "domain/cost/cost_report.hpp"
#include "domain/decimal.hpp"
#include "domain/result.hpp"

namespace quorvel::cost {

enum class OnBreach : std::uint8_t { Warn = 0, Abort };

// "warn" or "abort".
std::string_view on_breach_name(OnBreach on_breach);

class BudgetVerdict {
 public:
  BudgetVerdict(std::vector<std::string> unpriced_phases, Decimal floor, Decimal max_usd, OnBreach on_breach,
                bool is_lower_bound, std::optional<Decimal> overage)
      : unpriced_phases_(std::move(unpriced_phases)),
        floor_(floor),
        max_usd_(max_usd),
        on_breach_(on_breach),
        is_lower_bound_(is_lower_bound),
        overage_(overage) {}

  // The ceiling exactly as parsed (scale kept: 1.50 stays 1.50).
  EstimatedUsd max_usd() const { return EstimatedUsd(max_usd_); }
  OnBreach on_breach() const { return on_breach_; }
  std::string_view on_breach_name() const { return cost::on_breach_name(on_breach_); }
  // The report's exact total, or the floor of a lower bound.
  EstimatedUsd floor() const { return EstimatedUsd(floor_); }
  bool is_lower_bound() const { return is_lower_bound_; }
  // "exact" or "lower-bound"
  std::string_view basis() const { return is_lower_bound_ ? "lower-bound" : "exact"; }
  // Names, sorted, each once.
  const std::vector<std::string>& unpriced_phases() const { return unpriced_phases_; }
  // The floor is strictly above the ceiling (at the ceiling is within it).
  bool breached() const { return overage_.has_value(); }
  bool aborts() const { return breached() && on_breach_ == OnBreach::Abort; }
  // Floor minus ceiling, only when breached.
  std::optional<EstimatedUsd> overage() const;

  std::string render() const;
  // BudgetVerdict(basis="exact", breached=false, aborts=false)
  std::string repr() const;
  // Compact JSON: basis, breached, maxUsd, onBreach, overageAtLeastUsd.
  std::string to_json() const;

 private:
  std::vector<std::string> unpriced_phases_;
  Decimal floor_;
  Decimal max_usd_;
  OnBreach on_breach_;
  bool is_lower_bound_;
  std::optional<Decimal> overage_;
};

// `max_usd` is trimmed and parsed as a decimal (plain, or scientific with e or
// E); `on_breach` must be exactly "warn" or "abort". A breach under "abort" is
// reported in the verdict, never returned as an error.
Result<BudgetVerdict> check_budget(const CostReport& report, std::string_view max_usd, std::string_view on_breach);

}  // namespace quorvel::cost
