// One lifecycle phase's use of one billing line: the quantity consumed, its
// unit, and a dollar estimate or the reason there is none.
#pragma once

#include <optional>
#include <string>

#include "domain/cost/amount.hpp"
#include "domain/cost/cost_duration.hpp"
#include "domain/cost/phase.hpp"
#include "domain/decimal.hpp"

namespace quorvel::cost {

class LineItem {
 public:
  LineItem(Phase phase, std::optional<BillingLine> line, Decimal quantity, std::string unit, Amount amount,
           std::optional<CostDuration> duration, std::string note)
      : phase_(phase),
        line_(line),
        quantity_(quantity),
        unit_(std::move(unit)),
        amount_(std::move(amount)),
        duration_(duration),
        note_(std::move(note)) {}

  Phase phase() const { return phase_; }
  // None for the image build, which has no published rate to attribute.
  std::optional<BillingLine> line() const { return line_; }
  const Decimal& quantity() const { return quantity_; }
  // The quantity rounded half to even to 6 places, trailing zeros removed.
  std::string display_quantity() const;
  const std::string& unit() const { return unit_; }
  const Amount& amount() const { return amount_; }
  const std::optional<CostDuration>& duration() const { return duration_; }
  const std::string& note() const { return note_; }

  // The item line: phase padded to 14, "{quantity} {unit}" padded to 26, the
  // amount text, then "  [{note}]" when there is a note.
  std::string to_string() const;
  // LineItem(phase="running", unit="vCPU-seconds", amount="estimated-usd")
  std::string repr() const;
  // Compact JSON, keys in byte order: amount, duration, line, note, phase, quantity, unit.
  std::string to_json() const;

  friend bool operator==(const LineItem&, const LineItem&) = default;

 private:
  Phase phase_;
  std::optional<BillingLine> line_;
  Decimal quantity_;
  std::string unit_;
  Amount amount_;
  std::optional<CostDuration> duration_;
  std::string note_;
};

}  // namespace quorvel::cost
