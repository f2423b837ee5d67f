/*
 * Turns sizes, durations and counts into priced line items, in decimal arithmetic from the first
 * conversion to the final dollar figure. Doubles enter through decimal_of_size_gb; the pricing
 * functions then multiply the Decimal by a time or a count and by a rate from the table. The image
 * build is the exception, since its item carries a reason in place of a dollar amount. No state is
 * kept between calls.
 */
#include "domain/cost/line_pricing.hpp"

#include <cmath>

#include "domain/text.hpp"

namespace quorvel::cost {

Result<Decimal> decimal_of_size_gb(double gb) {
  // Parsing the shortest text makes 0.1 exactly 0.1, not the long binary expansion the double
  // holds. It is built before the checks because both refusals quote it.
  const std::string text = shortest_float(gb);
  if (!std::isfinite(gb) || gb < 0) {
    return Error::invalid_arg(text +
                              " GB is not a quantity that can be priced: a size must be finite and non-negative, and "
                              "a negative one would render as a credit on the report");
  }
  auto parsed = Decimal::parse(text);
  if (!parsed.ok()) {
    return Error::invalid_arg(text +
                              " GB cannot be represented exactly in decimal, and money arithmetic here is decimal end "
                              "to end so that a figure can be reconciled against the rate table")
        .with_source(std::move(parsed).error());
  }
  return parsed.value();
}

// The result is unwrapped without a check, so pass only size class figures such as 0.25 or 8,
// which parse exactly.
Decimal decimal_of_class_figure(double figure) { return decimal_of_size_gb(figure).value(); }

LineItem image_build_item(const std::optional<CostDuration>& build) {
  return LineItem(Phase::ImageBuild, std::nullopt, build ? build->decimal_seconds() : Decimal(),
                  build ? "seconds" : "seconds (untimed)", Unpriced(std::string(kImageBuildUnpricedReason)), build,
                  "unknown, not zero \u2014 see docs/PLATFORM.md, 'Not published'");
}

// For 1 vCPU and 2 GB over 100 s this gives 100 vCPU-seconds at 0.0000276944, or $0.00276944, and
// 200 GB-seconds at 0.0000036667, or $0.00073334.
Result<std::array<LineItem, 2>> running_items(const RateTable& rates, SizeClass size, const CostDuration& running) {
  const Decimal seconds = running.decimal_seconds();
  const Decimal vcpu = decimal_of_class_figure(size.baseline_vcpu());
  const Decimal gb = decimal_of_class_figure(size.baseline_gb());
  QV_TRY(vcpu_seconds, vcpu.mul(seconds));
  QV_TRY(vcpu_cost, vcpu_seconds.mul(rates.vcpu_second()));
  QV_TRY(gb_seconds, gb.mul(seconds));
  QV_TRY(gb_cost, gb_seconds.mul(rates.gb_second()));
  return std::array<LineItem, 2>{
      LineItem(Phase::Running, BillingLine::Vcpu, vcpu_seconds, "vCPU-seconds", EstimatedUsd(vcpu_cost), running,
               vcpu.to_string() + " vCPU baseline"),
      LineItem(Phase::Running, BillingLine::Memory, gb_seconds, "GB-seconds", EstimatedUsd(gb_cost), running,
               gb.to_string() + " GB baseline, billed separately from vCPU"),
  };
}

Result<LineItem> snapshot_storage_item(const RateTable& rates, Phase phase, const Decimal& gb,
                                       const CostDuration& held) {
  const quorvel::Duration minimum = rates.minimum_retention();
  const CostDuration minimum_held(Provenance::Projected, minimum);
  const Decimal held_seconds = held.decimal_seconds();
  const Decimal minimum_seconds = minimum_held.decimal_seconds();
  // A hold of exactly the minimum is not below it, so it bills as held and gets no retention note.
  const bool below_minimum = held.time() < minimum;
  const Decimal& billed = below_minimum ? minimum_seconds : held_seconds;
  QV_TRY(gb_seconds, gb.mul(billed));
  // With 2 GB held for one day, the 604800 s minimum applies: 1209600 GB-seconds / 2628000 is
  // about 0.4603 GB-months, or roughly $0.0373.
  QV_TRY(gb_months, gb_seconds.div(Decimal::from_u64(kSecondsPerMonth)));
  QV_TRY(cost, gb_months.mul(rates.storage_gb_month()));
  std::string note = gb.normalized().to_string() + " GB held " + held.to_string();
  if (below_minimum) {
    note += "; billed " + std::to_string(minimum.secs / 86400) + "-day minimum retention (" +
            minimum_seconds.to_string() + "s) instead";
  }
  // The quantity follows the billed time while the duration stays the real hold, so the two can
  // differ; the note explains the gap.
  return LineItem(phase, BillingLine::SnapshotStorage, gb_months, "GB-months", EstimatedUsd(cost), held,
                  std::move(note));
}

Result<LineItem> snapshot_transfer_item(const RateTable& rates, Phase phase, BillingLine line, const Decimal& gb,
                                        std::uint32_t count, std::string_view note_suffix) {
  QV_TRY(quantity, gb.mul(Decimal::from_u64(count)));
  // Only SnapshotWrite selects the write rate and every other line gets the read rate, so callers
  // must pass one of the two snapshot transfer lines.
  const Decimal& rate = line == BillingLine::SnapshotWrite ? rates.snapshot_write_gb() : rates.snapshot_read_gb();
  QV_TRY(cost, quantity.mul(rate));
  return LineItem(phase, line, quantity, "GB", EstimatedUsd(cost), std::nullopt,
                  std::to_string(count) + " x " + gb.normalized().to_string() + " GB" + std::string(note_suffix));
}

}  // namespace quorvel::cost
