/*
 * Reads both directions from the one compile-time profile table: a kind indexes it, and a name is
 * found by linear scan.
 */
#include "domain/agents/agent_kind.hpp"

#include "domain/text.hpp"

namespace quorvel::agents {

// The enum value is the row index, so kProfiles must keep its rows in enum order.
const AgentProfile& profile_of(AgentKind kind) { return kProfiles[static_cast<std::size_t>(kind)]; }

std::string_view kind_name(AgentKind kind) { return profile_of(kind).name; }

std::string kind_names_listed() {
  std::string out;
  for (const auto& p : kProfiles) {
    if (!out.empty()) out += ", ";
    out += p.name;
  }
  return out;
}

Result<AgentKind> parse_kind(std::string_view text) {
  for (const auto& p : kProfiles) {
    if (p.name == text) return p.kind;
  }
  return Error::invalid_arg("unknown agent " + quote(text) + ". An agent VM installs one or both of: " +
                            kind_names_listed() + ".");
}

}  // namespace quorvel::agents
