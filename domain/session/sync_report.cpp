/*
 * Renders a sync report as one line in the style of a Python repr, booleans included;
 * refused_deletions is not printed.
 */
#include "domain/session/sync_report.hpp"

namespace quorvel::session {

std::string SyncReport::repr() const {
  auto flag = [](bool b) { return b ? "True" : "False"; };
  return "SyncReport(uploaded_members=" + std::to_string(uploaded_members) +
         ", uploaded_bytes=" + std::to_string(uploaded_bytes) + ", deleted=" + std::to_string(deleted) +
         ", full=" + flag(full) + ", unchanged=" + flag(unchanged) + ")";
}

}  // namespace quorvel::session
