// The two ways a caller asks for a cost report: from durations it timed or
// assumed (`run_report`), or from plain projected seconds before anything is
// spent (`estimate_run`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/cost/calendar_date.hpp"
#include "domain/cost/cost_duration.hpp"
#include "domain/cost/cost_report.hpp"
#include "domain/cost/rate_table.hpp"
#include "domain/cost/size_class.hpp"
#include "domain/result.hpp"

namespace quorvel::cost {

struct RunReportArgs {
  std::optional<CostDuration> running = std::nullopt;
  std::optional<CostDuration> suspended = std::nullopt;
  std::optional<CostDuration> image_build = std::nullopt;
  std::optional<double> image_gb = std::nullopt;
  std::optional<CostDuration> image_retained = std::nullopt;
  std::uint32_t suspend_resume_cycles = 0;
  std::optional<double> snapshot_gb = std::nullopt;
  // Inferred when absent: a launch happened when `running` is given and not
  // zero, else when `image_gb` is given and not 0.0.
  std::optional<bool> launched = std::nullopt;
  std::optional<std::string> label = std::nullopt;  // "run"
  std::optional<RateTable> rates = std::nullopt;    // the pinned table
};

struct EstimateRunArgs {
  double running_seconds = 0.0;    // 0.0: no running time
  double suspended_seconds = 0.0;  // 0.0: no suspended time
  std::optional<double> image_gb = std::nullopt;
  std::optional<double> image_retained_seconds = std::nullopt;  // used even when 0.0
  std::uint32_t suspend_resume_cycles = 0;
  std::optional<double> snapshot_gb = std::nullopt;
  // Inferred when absent: a launch happens when `running_seconds` is above
  // zero, else when `image_gb` is given and not 0.0.
  std::optional<bool> launched = std::nullopt;
  std::optional<std::string> label = std::nullopt;  // "estimate"
  std::optional<RateTable> rates = std::nullopt;    // the pinned table
};

// `today` is the UTC day staleness is judged on.
Result<CostReport> run_report(SizeClass size, const RunReportArgs& args, CalendarDate today);
// Every seconds figure becomes a projected duration, refused like any seconds argument.
Result<CostReport> estimate_run(SizeClass size, const EstimateRunArgs& args, CalendarDate today);

}  // namespace quorvel::cost
