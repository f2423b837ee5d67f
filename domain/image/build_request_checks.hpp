// Every local guard of an image build, run before any call: CreateZarizovImage
// comes after the artifact upload, so a refusal from the service would cost
// the upload first. Shapes and patterns of the request's members, and the
// agreement of the caller's own Dockerfile with the base image, the agent
// port, the daemon's process and the project files.
#pragma once

#include <cstdint>

#include "domain/control/image_build_request.hpp"
#include "domain/region.hpp"
#include "domain/result.hpp"

namespace quorvel::image {

// Nothing, or the first refusal: InvalidArg, except the daemon check's
// Precondition. `agent_port` is the port the create call sends as the hooks
// port; `region` forms the managed base's ARN.
Result<void> check_build_request(const Region& region, std::uint16_t agent_port,
                                 const control::ImageBuildRequest& request);

}  // namespace quorvel::image
