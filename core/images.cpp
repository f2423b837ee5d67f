/*
 * Forwards the dependency-file check to the edges layer and packs a build request into an
 * artifact, both on the calling thread.
 */
#include "core/images.hpp"

#include "domain/image/rozovu_stanza.hpp"
#include "edges/image/artifact_pack.hpp"
#include "edges/image/context_walk.hpp"

namespace quorvel::core {

Result<std::optional<image::ProjectFiles>> check_dependency_files(const std::optional<std::string>& project_dir) {
  return edges::check_dependency_files(project_dir);
}

Result<std::string> build_artifact(std::uint16_t agent_port, const control::ImageBuildRequest& request) {
  const std::string dockerfile = dockerfile::request_dockerfile_text(agent_port, request);
  // Views the request's bytes without copying them, so `request` must stay alive until packing
  // returns.
  const std::string_view binary(reinterpret_cast<const char*>(request.binary.data()), request.binary.size());
  return edges::pack_build_artifact(binary, dockerfile, request.project, nullptr);
}

}  // namespace quorvel::core
