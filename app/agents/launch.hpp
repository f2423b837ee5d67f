// An agent VM's launch: the sandbox's run with what an agent VM always sets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/sandbox/sandbox_calls.hpp"
#include "domain/agents/agent_spec.hpp"

namespace quorvel::agents {

// The launch keywords a caller gives an agent VM, in signature order.
struct LaunchKeywords {
  std::string image_identifier;
  std::optional<std::string> execution_role_arn, agent_token, client_token;
  std::optional<std::uint32_t> max_idle_sec, suspended_sec;
  bool auto_resume = false;
  std::optional<std::uint32_t> max_duration_sec;
  std::optional<std::string> image_version;
  std::optional<std::vector<std::string>> egress_network_connectors;
  std::optional<std::string> log_group, log_stream;
  bool disable_logging = false;
  std::optional<std::map<std::string, std::string>> launch_env;
  bool shell = false;
  std::optional<double> ready_timeout;
};

// The sandbox run: egress is never off (no connectors, or an empty list,
// asks for the managed internet egress; a list is sent instead of it), no
// identity, no deny-egress, waiting for the daemon, and the agent VM name as
// the label of a generated client token.
sandbox::RunKeywords run_keywords(LaunchKeywords keywords, std::span<const AgentSpec> agents);

}  // namespace quorvel::agents
