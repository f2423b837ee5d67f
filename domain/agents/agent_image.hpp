// The agent image an agent VM boots from: its Dockerfile for a daemon port,
// and the build request made for an agent list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/agents/agent_spec.hpp"
#include "domain/control/image_build_request.hpp"
#include "domain/cost/size_class.hpp"
#include "domain/result.hpp"

namespace quorvel::agents {

// The size agent images default to: class 1 (0.5 vCPU, 1024 MiB), not the
// general default class.
cost::SizeClass default_agent_image_size();

// The list rule first, then the default Dockerfile for the base al2023-1, the
// workdir /workspace and `port`, with the agent layers spliced in.
Result<std::string> agent_image_dockerfile(std::uint16_t port, std::span<const AgentSpec> specs);

// The image build request of the list: that Dockerfile, base al2023-1, the
// given daemon and role, the size (class 1 when none), every other member at
// its default; name and artifact address left empty.
Result<control::ImageBuildRequest> agent_image_request(std::uint16_t port, std::span<const AgentSpec> specs,
                                                       std::vector<std::uint8_t> binary, std::string build_role_arn,
                                                       std::optional<cost::SizeClass> size);

// A request with the content-addressed name it goes by.
struct AgentImage {
  control::ImageBuildRequest request;
  std::string name;
};

}  // namespace quorvel::agents
