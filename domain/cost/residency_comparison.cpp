/*
 * Prices one hold as two cost reports and derives from them which choice is cheaper and by how
 * much. compare_residency builds both reports from the same hold, table and day; the object then
 * computes ratio, cycle cost and break-even on demand. render gathers these figures and returns
 * the first error it meets, which to_string turns into text.
 */
#include "domain/cost/residency_comparison.hpp"

#include "domain/cost/line_pricing.hpp"

namespace quorvel::cost {

Result<Decimal> ResidencyComparison::ratio() const {
  // A suspended total of zero makes the division fail, and render then fails too.
  return running_.total().floor_amount().div(suspended_.total().floor_amount());
}

Result<EstimatedUsd> ResidencyComparison::per_cycle() const {
  const Decimal gb = decimal_of_class_figure(size_.baseline_gb());
  QV_TRY(per_gb, rates_.snapshot_read_gb().add(rates_.snapshot_write_gb()));
  QV_TRY(cycle, gb.mul(per_gb));
  // For the 2 GB class this is 2 x (0.00155 + 0.0038) = $0.0107.
  return EstimatedUsd(cycle);
}

Result<Decimal> ResidencyComparison::break_even_seconds() const {
  // Finds the hold t where running, t x R, costs the same as one cycle plus storage. Storage is
  // flat up to the minimum retention and grows with t after it, so each stretch has its own
  // equation.
  const Decimal vcpu = decimal_of_class_figure(size_.baseline_vcpu());
  const Decimal gb = decimal_of_class_figure(size_.baseline_gb());
  QV_TRY(cycle, per_cycle());
  const Decimal c = cycle.amount();
  // Running cost per second R, stored-snapshot cost per second S.
  QV_TRY(vcpu_rate, vcpu.mul(rates_.vcpu_second()));
  QV_TRY(gb_rate, gb.mul(rates_.gb_second()));
  QV_TRY(r, vcpu_rate.add(gb_rate));
  QV_TRY(gb_month, gb.mul(rates_.storage_gb_month()));
  QV_TRY(s, gb_month.div(Decimal::from_u64(kSecondsPerMonth)));
  const Decimal m = CostDuration(Provenance::Projected, rates_.minimum_retention()).decimal_seconds();
  // A suspension shorter than the minimum retention still bills all of it.
  QV_TRY(retention_cost, m.mul(s));
  QV_TRY(short_cost, c.add(retention_cost));
  QV_TRY(t1, short_cost.div(r));
  // t1 solves t x R = C + M x S and holds only within the minimum retention M. For the 1 vCPU, 2
  // GB class, about 0.04803 / 0.0000350278 gives roughly 1371 s, far below 604800 s.
  if (t1 <= m) return t1;
  // Past the minimum, storage accrues too, so t x R = C + t x S and t = C / (R - S).
  QV_TRY(margin, r.sub(s));
  return c.div(margin);
}

Result<double> ResidencyComparison::break_even_seconds_float() const {
  QV_TRY(seconds, break_even_seconds());
  return seconds.to_double();
}

Result<std::string> ResidencyComparison::render() const {
  QV_TRY(r, ratio());
  QV_TRY(cycle, per_cycle());
  QV_TRY(break_even, break_even_seconds());
  std::string ratio_line;
  if (r >= Decimal::from_u64(1)) {
    // This branch must come before the inverse division below, which would fail on a zero running
    // total. With a nonzero one, a ratio of 0.25 prints as "4.0x cheaper running".
    ratio_line = r.to_fixed(1) + "x cheaper suspended";
  } else if (running_.total().floor_amount().is_zero()) {
    ratio_line = "cheaper running (running costs nothing for this hold)";
  } else {
    // Suspending costs more: say by how much running is the cheaper choice.
    QV_TRY(inverse, suspended_.total().floor_amount().div(running_.total().floor_amount()));
    ratio_line = inverse.to_fixed(1) + "x cheaper running";
  }
  return size_.describe() + " held " + hold_.to_string() + "\n  running:   " + running_.total().to_string() +
         "\n  suspended: " + suspended_.total().to_string() + " (" + std::to_string(cycles_) +
         " cycle(s) included)\n  ratio:     " + ratio_line + "\n  per cycle: " + cycle.to_string() +
         " \u2014 break-even hold " + break_even.round_dp(0).to_string() +
         "s, so avoid churn rather than residency";
}

std::string ResidencyComparison::to_string() const {
  auto text = render();
  if (!text.ok()) return "<unrenderable comparison: " + text.error().message() + ">";
  return std::move(text).value();
}

Result<ResidencyComparison> compare_residency(SizeClass size, double hold_seconds, std::uint32_t cycles,
                                              const std::optional<RateTable>& rates, CalendarDate today) {
  QV_TRY(hold, CostDuration::projected(hold_seconds));
  const RateTable table = rates.value_or(RateTable::pinned());
  ReportInputs left_running;
  left_running.running = hold;
  QV_TRY(running, CostReport::build(left_running, size, table, today, "left running"));
  ReportInputs suspended_inputs;
  suspended_inputs.suspended = hold;
  // Cycles are charged only on the suspended side.
  suspended_inputs.suspend_resume_cycles = cycles;
  QV_TRY(suspended, CostReport::build(suspended_inputs, size, table, today, "suspended"));
  return ResidencyComparison(hold, std::move(running), std::move(suspended), table, cycles, size);
}

}  // namespace quorvel::cost
