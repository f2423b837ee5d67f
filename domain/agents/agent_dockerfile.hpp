// The agent image's Dockerfile: the default Dockerfile with the agent layers
// spliced in (the CLIs and the tools they expect, and the unprivileged user
// they run as), and the check of a pinned CLI version.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "domain/agents/agent_spec.hpp"
#include "domain/result.hpp"

namespace quorvel::agents {

// The two lines of the default Dockerfile the agent layers hang on.
inline constexpr std::string_view kDaemonChmodLine = "RUN chmod 0755 /rozovu";
inline constexpr std::string_view kWorkdirMkdirLine = "RUN mkdir -p /workspace";

// A pinned version goes into a RUN line: only letters, digits and ".+-_~^"
// are accepted (InvalidArg), so a pin cannot add build steps.
Result<void> check_cli_pin(const AgentSpec& spec);

// The npm packages of the list, one word per spec in kind order: the
// package, or package@version for a pin.
std::string npm_packages(std::span<const AgentSpec> specs);

// The default Dockerfile with the agent layers inserted after the daemon's
// chmod line and the workdir line extended by the chown to the agent user;
// the lines joined by "\n" with one final "\n". A pin is checked first; a
// missing splice line is an Unexpected error naming it.
Result<std::string> agent_dockerfile(std::string_view default_dockerfile, std::span<const AgentSpec> specs);

}  // namespace quorvel::agents
