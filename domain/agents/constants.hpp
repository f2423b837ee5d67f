// Where an agent VM keeps its agents' setup, and who they run as.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::agents {

// The unprivileged user and group the agent image adds; prompts run as them.
inline constexpr std::uint32_t kAgentUid = 1000;
inline constexpr std::uint32_t kAgentGid = 1000;
inline constexpr std::string_view kWorkdir = "/workspace";
// The environment a prompt sources, Codex's configuration, and the record of
// which agents and models the VM was provisioned with.
inline constexpr std::string_view kEnvFile = "/workspace/.agent-env";
inline constexpr std::string_view kCodexConfigFile = "/workspace/.codex/config.toml";
inline constexpr std::string_view kMarkerFile = "/workspace/.agent-vm.json";
// The baseline memory of the size class agent images default to.
inline constexpr std::uint32_t kDefaultMemoryMib = 1024;
// prompt_sync's budget unless given: agent tasks run minutes.
inline constexpr double kDefaultPromptTimeoutSec = 900.0;

}  // namespace quorvel::agents
