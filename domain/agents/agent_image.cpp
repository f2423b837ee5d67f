/*
 * Assembles the build request for an agent image. The specs are checked, the default Dockerfile is
 * generated for the given port and gets the agent layers spliced in, and the resulting text joins
 * the binary, role and size in the request.
 */
#include "domain/agents/agent_image.hpp"

#include <utility>

#include "domain/agents/agent_dockerfile.hpp"
#include "domain/agents/constants.hpp"
#include "domain/image/rozovu_stanza.hpp"
#include "domain/result.hpp"

namespace quorvel::agents {

// Relies on index 1 naming a size, since the result is dereferenced directly.
cost::SizeClass default_agent_image_size() { return *cost::SizeClass::from_index(1); }

Result<std::string> agent_image_dockerfile(std::uint16_t port, std::span<const AgentSpec> specs) {
  QV_CHECK(check_rows(specs));
  const std::string base =
      dockerfile::default_dockerfile(port, kWorkdir, control::BaseImage::al2023_1(), std::nullopt);
  return agent_dockerfile(base, specs);
}

Result<control::ImageBuildRequest> agent_image_request(std::uint16_t port, std::span<const AgentSpec> specs,
                                                       std::vector<std::uint8_t> binary, std::string build_role_arn,
                                                       std::optional<cost::SizeClass> size) {
  QV_TRY(text, agent_image_dockerfile(port, specs));
  control::ImageBuildRequest request("", std::move(binary), "", std::move(build_role_arn));
  // Must name the same base image that agent_image_dockerfile passes to default_dockerfile, or the
  // request and its Dockerfile would disagree.
  request.base_image = control::BaseImage::al2023_1();
  request.dockerfile = std::move(text);
  request.size = size.value_or(default_agent_image_size());
  return request;
}

}  // namespace quorvel::agents
