/*
 * Folds one connection's outcome into the forward's running report; an exchange without an upgrade
 * changes nothing here, and one connection can add several entries to `ended`.
 */
#include "domain/forward/forward_report.hpp"

namespace quorvel::forward {

void PortForwardReport::record(const std::string& peer, const ForwardOutcome& outcome) {
  for (const auto& event : outcome.events) {
    if (const auto* refusal = std::get_if<Refusal>(&event)) {
      ++refused;
      ended.push_back({peer, "refused", refusal->code, refusal->detail});
    } else if (std::get<Exchange>(event).upgraded) {
      ++upgrades;
    }
  }
  if (outcome.error) ended.push_back({peer, "failed", std::nullopt, outcome.error->message()});
}

}  // namespace quorvel::forward
