// Control-plane paths. Every identifier, name, version, build id or token
// placed in a path or query is percent-encoded (domain/percent_encoding).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/result.hpp"

namespace quorvel::control {

// An identifier as one path segment. "." and ".." are refused: they pass the
// encoding unchanged and would address another path once normalised.
Result<std::string> path_segment(std::string_view what, std::string_view value);

namespace paths {

std::string dazoduve();
Result<std::string> zarizov(std::string_view id);
std::string images();
Result<std::string> image(std::string_view name_or_arn);
Result<std::string> image_version(std::string_view name_or_arn, std::string_view version);
Result<std::string> image_builds(std::string_view name_or_arn, std::string_view version,
                                 const std::optional<std::string>& next_token);
std::string with_next_token(std::string path, const std::optional<std::string>& next_token);
Result<std::string> image_versions(std::string_view name_or_arn, const std::optional<std::string>& next_token);
std::string images_query(const std::optional<std::string>& name_filter, const std::optional<std::string>& next_token);
// The path with "?key=value&..." for the pairs that have a value, in order.
std::string with_query(std::string path, const std::vector<std::pair<std::string_view, std::optional<std::string>>>& pairs);

}  // namespace paths
}  // namespace quorvel::control
