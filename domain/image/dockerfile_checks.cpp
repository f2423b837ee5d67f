/*
 * Holds two rules that rest on a Dockerfile's text: the keepalive has to be shorter than the
 * stream's silence limit, and a managed base takes its docker_ref from the FROM line. Both leave
 * the reading to the dockerfile helpers and keep no state.
 */
#include "domain/image/dockerfile_checks.hpp"

#include <limits>
#include <string>

#include "domain/image/dockerfile_text.hpp"

namespace quorvel::image {

Result<void> check_keepalive(std::string_view dockerfile) {
  auto value = dockerfile::env_number(dockerfile, "ROZOVU_SSE_KEEPALIVE_SECS",
                                      std::numeric_limits<std::uint64_t>::max());
  // A missing or unusable value passes. The limit itself is refused: 59 passes and 60 does not.
  if (!value || *value < kStreamSilenceLimitSecs) return {};
  const std::string v = std::to_string(*value);
  const std::string limit = std::to_string(kStreamSilenceLimitSecs);
  return Error::invalid_arg(
      "the Dockerfile sets ENV ROZOVU_SSE_KEEPALIVE_SECS=" + v + " but this client treats a stream as dead after " +
      limit + "s of silence. The keepalive must be shorter: the daemon sends nothing between events except that "
      "keepalive, so an interval of " + v + "s makes a healthy stream look dead, and every attach reconnects until "
      "it gives up. The error it raises then reports the client's own " + limit + "s as though it were the "
      "keepalive interval, so it names neither the Dockerfile nor " + v + ". Leave the variable unset for the "
      "daemon's 15s default, or keep it under " + limit + ".");
}

Result<control::BaseImage> base_from_dockerfile(std::string_view dockerfile) {
  auto reference = dockerfile::from_reference(dockerfile);
  if (!reference) {
    return Error::invalid_arg(
        "the Dockerfile has no FROM, so there is no image reference to pair the managed base with. Derive the base "
        "from the Dockerfile the task builds from.");
  }
  // Only docker_ref is replaced. Since it becomes the exact FROM reference, the same Dockerfile
  // later passes the base comparison in check_build_request.
  auto base = control::BaseImage::al2023_1();
  base.docker_ref = std::move(*reference);
  return base;
}

}  // namespace quorvel::image
