// AgentSpec: one agent to put in a VM, and the rules every list of them obeys.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agents/agent_kind.hpp"
#include "domain/result.hpp"

namespace quorvel::agents {

struct AgentSpec {
  AgentKind agent = AgentKind::ClaudeCode;
  std::optional<std::string> model;        // none: the profile's default model
  std::optional<std::string> cli_version;  // none: the registry's latest at build time

  // The override, or the kind's default model.
  std::string_view resolved_model() const;
  // AgentSpec(agent="codex", model="...", cli_version=None)
  std::string repr() const;

  // On what was stored: no override differs from an override spelling the default.
  friend bool operator==(const AgentSpec&, const AgentSpec&) = default;
};

// Claude Code alone, unpinned, with its default model.
std::vector<AgentSpec> default_agents();

// At least one spec, no kind twice (refused at the first repeat); InvalidArg.
Result<void> check_rows(std::span<const AgentSpec> specs);

// A stable sort by kind: claude-code before codex.
std::vector<AgentSpec> sorted_by_kind(std::span<const AgentSpec> specs);

// "agent-vm-" and the kind names in profile order joined by "-".
std::string vm_name_for(std::span<const AgentSpec> specs);

// The first spec of the asked kind, or the refusal naming what the list carries.
Result<AgentSpec> check_vm_carries(std::span<const AgentSpec> specs, AgentKind asked);

}  // namespace quorvel::agents
