// The cost model's documented facts and closed sets, for callers that assert
// on them instead of hard-coding spellings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::cost {

struct CostConstants {
  std::string seconds_per_month;  // "2628000"
  std::string hours_per_month;    // "730"
  std::int64_t stale_after_days;  // 90
  double minimum_retention_seconds;  // 604800.0
  std::vector<std::string> provenances;    // measured, projected
  std::vector<std::string> phases;         // report order
  std::vector<std::string> billing_lines;  // vcpu ... snapshot-write
  // Each class's baseline MiB and its description, smallest first.
  std::vector<std::pair<std::uint32_t, std::string>> size_classes;
};

// A new value on every call; reads nothing and cannot fail.
CostConstants cost_constants();

// The reason every unpriced image-build line carries.
std::string_view build_unpriced_reason();

}  // namespace quorvel::cost
