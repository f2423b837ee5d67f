/*
 * Runs the preflight checks with the process environment and a client builder passed in as
 * callbacks, so no client is built before the checks ask for one.
 */
#include "core/preflight.hpp"

#include <utility>

#include "app/preflight/preflight.hpp"
#include "core/composition_root.hpp"
#include "edges/aws/config_files.hpp"

namespace quorvel::core {

rt::Task<PreflightReport> preflight(std::optional<Region> region) {
  return preflight::run_checks(std::move(region), aws::process_env,
                               [](const Region& r) { return build_control_client(r); });
}

}  // namespace quorvel::core
