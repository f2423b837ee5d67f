// One hold time priced both ways, left running or suspended with its snapshot
// stored, with the cost of each suspend/resume cycle and the hold at which
// suspending starts to pay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/cost/amount.hpp"
#include "domain/cost/calendar_date.hpp"
#include "domain/cost/cost_duration.hpp"
#include "domain/cost/cost_report.hpp"
#include "domain/cost/rate_table.hpp"
#include "domain/cost/size_class.hpp"
#include "domain/decimal.hpp"
#include "domain/result.hpp"

namespace quorvel::cost {

class ResidencyComparison {
 public:
  ResidencyComparison(CostDuration hold, CostReport running, CostReport suspended, RateTable rates,
                      std::uint32_t cycles, SizeClass size)
      : hold_(hold),
        running_(std::move(running)),
        suspended_(std::move(suspended)),
        rates_(std::move(rates)),
        cycles_(cycles),
        size_(size) {}

  SizeClass size() const { return size_; }
  // Projected: a comparison is hypothetical.
  const CostDuration& hold() const { return hold_; }
  std::uint32_t cycles() const { return cycles_; }
  const RateTable& rates() const { return rates_; }
  // Labelled "left running" and "suspended".
  const CostReport& running() const { return running_; }
  const CostReport& suspended() const { return suspended_; }

  // How many times more the running VM costs than the suspended one.
  Result<Decimal> ratio() const;
  // One snapshot write plus one read of the class's baseline GB, whatever `cycles` is.
  Result<EstimatedUsd> per_cycle() const;
  // The hold in seconds from which suspending costs less than running.
  Result<Decimal> break_even_seconds() const;
  Result<double> break_even_seconds_float() const;

  // Five lines, no final line feed.
  Result<std::string> render() const;
  // The render, or "<unrenderable comparison: {message}>"; never fails.
  std::string to_string() const;

 private:
  CostDuration hold_;
  CostReport running_;
  CostReport suspended_;
  RateTable rates_;
  std::uint32_t cycles_;
  SizeClass size_;
};

// `hold_seconds` is refused like any seconds argument; `rates` defaults to the
// pinned table; `today` is the UTC day staleness is judged on.
Result<ResidencyComparison> compare_residency(SizeClass size, double hold_seconds, std::uint32_t cycles,
                                              const std::optional<RateTable>& rates, CalendarDate today);

}  // namespace quorvel::cost
