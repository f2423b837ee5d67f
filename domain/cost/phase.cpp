/*
 * Maps phases and billing lines to their report names, and phase names back to phases. Both
 * directions index the same tables by enumerator value, so the enums must stay contiguous from 0
 * and in table order.
 */
#include "domain/cost/phase.hpp"

namespace quorvel::cost {
namespace {

constexpr std::array<std::string_view, kPhaseCount> kPhaseNames = {
    "image-build", "image-storage", "launch", "running", "suspended", "suspend", "resume",
};
constexpr std::array<std::string_view, kBillingLineCount> kLineNames = {
    "vcpu", "memory", "snapshot-storage", "snapshot-read", "snapshot-write",
};

}  // namespace

// The index is not range-checked, so the value must be a declared enumerator.
std::string_view phase_name(Phase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

std::string_view billing_line_name(BillingLine line) { return kLineNames[static_cast<std::size_t>(line)]; }

// The comparison is case-sensitive, and an unknown or empty name gives nullopt.
std::optional<Phase> phase_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPhaseCount; ++i)
    if (kPhaseNames[i] == name) return static_cast<Phase>(i);
  return std::nullopt;
}

std::array<Phase, kPhaseCount> all_phases() {
  std::array<Phase, kPhaseCount> out{};
  for (std::size_t i = 0; i < kPhaseCount; ++i) out[i] = static_cast<Phase>(i);
  return out;
}

std::array<BillingLine, kBillingLineCount> all_billing_lines() {
  std::array<BillingLine, kBillingLineCount> out{};
  for (std::size_t i = 0; i < kBillingLineCount; ++i) out[i] = static_cast<BillingLine>(i);
  return out;
}

}  // namespace quorvel::cost
