// Wiring of preflight: the process environment and the system's control-plane
// client behind the checks.
#pragma once

#include <optional>

#include "app/runtime/task.hpp"
#include "domain/preflight/preflight_report.hpp"
#include "domain/region.hpp"

namespace quorvel::core {

// The checks for `region` (none: the one the environment names), reading
// the process environment and building the region's client as a launch would.
rt::Task<PreflightReport> preflight(std::optional<Region> region);

}  // namespace quorvel::core
