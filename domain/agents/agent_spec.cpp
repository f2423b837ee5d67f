/*
 * Checks, orders and names lists of agent specs, and finds one kind's row in them. The VM name and
 * the refusal text both pass through sorted_by_kind, so the order in which a caller wrote the rows
 * does not show in either. Only check_rows looks for repeats; the naming would print a repeated
 * kind twice.
 */
#include "domain/agents/agent_spec.hpp"

#include <algorithm>

#include "domain/text.hpp"

namespace quorvel::agents {
namespace {
constexpr std::string_view kVmPrefix = "agent-vm-";
}

std::string_view AgentSpec::resolved_model() const {
  // The view points into this spec's own string, so it must not outlive the spec; the default
  // points at static text.
  if (model) return *model;
  return profile_of(agent).default_model;
}

std::string AgentSpec::repr() const {
  return "AgentSpec(agent=" + quote(kind_name(agent)) + ", model=" + quote(resolved_model()) +
         ", cli_version=" + (cli_version ? "Some(" + quote(*cli_version) + ")" : std::string("None")) + ")";
}

std::vector<AgentSpec> default_agents() { return {AgentSpec{AgentKind::ClaudeCode, std::nullopt, std::nullopt}}; }

Result<void> check_rows(std::span<const AgentSpec> specs) {
  if (specs.empty()) {
    return Error::invalid_arg("no agent named. An agent VM installs at least one of: " + kind_names_listed() + ".");
  }
  // One flag per profile, all false at the start and indexed by the kind's enum value.
  std::array<bool, kProfiles.size()> seen{};
  for (const auto& spec : specs) {
    auto& mark = seen[static_cast<std::size_t>(spec.agent)];
    if (mark) {
      return Error::invalid_arg("the agent " + std::string(kind_name(spec.agent)) +
                                " is named twice; one row per agent, because a second row would be a second model "
                                "for the same CLI.");
    }
    mark = true;
  }
  return {};
}

std::vector<AgentSpec> sorted_by_kind(std::span<const AgentSpec> specs) {
  std::vector<AgentSpec> out(specs.begin(), specs.end());
  std::stable_sort(out.begin(), out.end(), [](const AgentSpec& a, const AgentSpec& b) { return a.agent < b.agent; });
  return out;
}

std::string vm_name_for(std::span<const AgentSpec> specs) {
  std::string name(kVmPrefix);
  bool first = true;
  for (const auto& spec : sorted_by_kind(specs)) {
    if (!first) name += '-';
    name += kind_name(spec.agent);
    first = false;
  }
  return name;
}

Result<AgentSpec> check_vm_carries(std::span<const AgentSpec> specs, AgentKind asked) {
  for (const auto& spec : specs) {
    if (spec.agent == asked) return spec;
  }
  // Dropping the prefix from the VM name leaves the sorted kinds: codex and claude-code give
  // "claude-code-codex".
  const std::string carried = vm_name_for(specs).substr(kVmPrefix.size());
  return Error::invalid_arg("this VM carries " + carried + ", not " + std::string(kind_name(asked)) + ".");
}

}  // namespace quorvel::agents
