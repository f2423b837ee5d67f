// The image work a caller runs on its own thread: the project directory's
// dependency files and the artifact of a build whose upload the caller makes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/control/image_build_request.hpp"
#include "domain/image/project_files.hpp"
#include "domain/result.hpp"

namespace quorvel::core {

Result<std::optional<image::ProjectFiles>> check_dependency_files(const std::optional<std::string>& project_dir);

// The request's Dockerfile (its own, else the default for the agent port),
// its daemon and project files packed; no build context.
Result<std::string> build_artifact(std::uint16_t agent_port, const control::ImageBuildRequest& request);

}  // namespace quorvel::core
