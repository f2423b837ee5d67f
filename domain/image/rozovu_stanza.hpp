// The Dockerfile lines that make the guest daemon the container's process,
// and the default Dockerfile built from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/control/image_build_request.hpp"
#include "domain/image/project_files.hpp"

namespace quorvel::dockerfile {

// COPY and chmod of the daemon; with a workdir (or "/project" for a project)
// its mkdir and WORKDIR; with a project its COPY of the pair and install line;
// ENV ROZOVU_PORT and ROZOVU_LOG, EXPOSE, an empty ENTRYPOINT and CMD
// ["/rozovu"]. Every line ends with "\n".
std::string rozovu_stanza(std::uint16_t port, std::optional<std::string_view> workdir,
                          std::optional<image::Ecosystem> ecosystem);

// "FROM {base's docker_ref}\n" and the stanza.
std::string default_dockerfile(std::uint16_t port, std::optional<std::string_view> workdir,
                               const control::BaseImage& base, std::optional<image::Ecosystem> ecosystem);

// The Dockerfile a build sees: the request's own, else the default one for the
// agent port, no workdir, the request's base and its project's ecosystem.
std::string request_dockerfile_text(std::uint16_t port, const control::ImageBuildRequest& request);

}  // namespace quorvel::dockerfile
