/*
 * Translates two argument shapes into the same ReportInputs and passes them to CostReport::build,
 * which makes the report. Both fill in the launch flag, the rate table and the label when the
 * caller leaves them out.
 */
#include "domain/cost/report_functions.hpp"

namespace quorvel::cost {

Result<CostReport> run_report(SizeClass size, const RunReportArgs& args, CalendarDate today) {
  ReportInputs inputs;
  inputs.running = args.running;
  inputs.suspended = args.suspended;
  inputs.image_build = args.image_build;
  inputs.image_gb = args.image_gb;
  inputs.image_retained = args.image_retained;
  inputs.suspend_resume_cycles = args.suspend_resume_cycles;
  inputs.snapshot_gb = args.snapshot_gb;
  // An explicit launched value, even false, overrides the inference.
  inputs.launched = args.launched.value_or((args.running && !args.running->is_zero()) ||
                                           (args.image_gb && *args.image_gb != 0.0));
  return CostReport::build(inputs, size, args.rates.value_or(RateTable::pinned()), today,
                           args.label.value_or("run"));
}

Result<CostReport> estimate_run(SizeClass size, const EstimateRunArgs& args, CalendarDate today) {
  ReportInputs inputs;
  // Both figures are converted before the zero tests below, so a refused value returns its error
  // instead of being skipped.
  QV_TRY(running, CostDuration::projected(args.running_seconds));
  QV_TRY(suspended, CostDuration::projected(args.suspended_seconds));
  // Zero leaves the input absent, whereas run_report passes on a zero duration as given.
  if (args.running_seconds != 0.0) inputs.running = running;
  if (args.suspended_seconds != 0.0) inputs.suspended = suspended;
  if (args.image_retained_seconds) {
    QV_TRY(retained, CostDuration::projected(*args.image_retained_seconds));
    inputs.image_retained = retained;
  }
  inputs.image_gb = args.image_gb;
  inputs.suspend_resume_cycles = args.suspend_resume_cycles;
  inputs.snapshot_gb = args.snapshot_gb;
  inputs.launched =
      args.launched.value_or(args.running_seconds > 0.0 || (args.image_gb && *args.image_gb != 0.0));
  return CostReport::build(inputs, size, args.rates.value_or(RateTable::pinned()), today,
                           args.label.value_or("estimate"));
}

}  // namespace quorvel::cost
