// Preflight: whether a launch could proceed in a region, as a report rather
// than an exception. Checks that the region resolves, that the credential
// chain yields credentials, and that the service answers one free, read-only
// listing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/control/control_client.hpp"
#include "app/runtime/task.hpp"
#include "domain/preflight/preflight_report.hpp"

namespace quorvel::preflight {

// Reads an environment variable (none when unset).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Builds a region's control-plane client.
using ControlClientFactory =
    std::function<rt::Task<Result<std::shared_ptr<control::ControlClient>>>(const Region&)>;

// The region to check: the given one, else $AWS_REGION, else
// $AWS_DEFAULT_REGION, else us-east-1. A value from the environment must be
// one of the five (an empty one included).
Result<Region> resolve_region(const std::optional<Region>& given, const EnvLookup& env);

rt::Task<PreflightReport> run_checks(std::optional<Region> region, EnvLookup env, ControlClientFactory build);

}  // namespace quorvel::preflight
