/*
 * Builds Dockerfile text in layers: the stanza, then a FROM line with the stanza, then the choice
 * between a request's own text and that default. The functions keep no state and check none of
 * their inputs, so a workdir is written exactly as given.
 */
#include "domain/image/rozovu_stanza.hpp"

namespace quorvel::dockerfile {

std::string rozovu_stanza(std::uint16_t port, std::optional<std::string_view> workdir,
                          std::optional<image::Ecosystem> ecosystem) {
  const std::string p = std::to_string(port);
  std::string out = "COPY rozovu /rozovu\nRUN chmod 0755 /rozovu\n";
  std::string_view dir;
  // An explicit workdir wins over "/project"; with neither, no WORKDIR line is written and the
  // inherited one stays.
  if (workdir && !workdir->empty()) {
    dir = *workdir;
  } else if (ecosystem) {
    dir = "/project";
  }
  if (!dir.empty()) {
    out += "RUN mkdir -p " + std::string(dir) + "\nWORKDIR " + std::string(dir) + "\n";
  }
  if (ecosystem) {
    const auto& info = image::ecosystem_info(*ecosystem);
    // The "./" target depends on the WORKDIR line written above.
    out += "COPY " + std::string(info.manifest) + " " + std::string(info.lockfile) + " ./\n";
    out += std::string(info.install_line) + "\n";
  }
  // The empty ENTRYPOINT clears an inherited one, which would otherwise receive CMD as its
  // arguments.
  out += "ENV ROZOVU_PORT=" + p + "\nENV ROZOVU_LOG=info\nEXPOSE " + p + "\nENTRYPOINT []\nCMD [\"/rozovu\"]\n";
  return out;
}

std::string default_dockerfile(std::uint16_t port, std::optional<std::string_view> workdir,
                               const control::BaseImage& base, std::optional<image::Ecosystem> ecosystem) {
  return "FROM " + base.docker_ref + "\n" + rozovu_stanza(port, workdir, ecosystem);
}

std::string request_dockerfile_text(std::uint16_t port, const control::ImageBuildRequest& request) {
  if (request.dockerfile) return *request.dockerfile;
  std::optional<image::Ecosystem> ecosystem;
  if (request.project) ecosystem = request.project->ecosystem;
  return default_dockerfile(port, std::nullopt, request.base_image, ecosystem);
}

}  // namespace quorvel::dockerfile
