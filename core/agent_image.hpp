// The agent image's request with its content-addressed name, and its build
// artifact: the hashing and packing an agent VM's image methods run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/agents/agent_image.hpp"
#include "domain/result.hpp"

namespace quorvel::core {

// The request for the list and its name: the agent VM name of the list, "-"
// and the first 12 characters of the reuse key over the digest of the
// daemon, the Dockerfile and no context. The same name the ensure of that
// request computes, so either finds the other's image.
Result<agents::AgentImage> agent_image(std::uint16_t port, std::span<const agents::AgentSpec> specs,
                                       std::vector<std::uint8_t> binary, std::string build_role_arn,
                                       std::optional<cost::SizeClass> size);

}  // namespace quorvel::core
