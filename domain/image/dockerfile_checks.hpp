// Checks of a Dockerfile text shared by the wrapping and the build guards, and
// the managed base paired with a Dockerfile's FROM.
#pragma once

#include <string_view>

#include "domain/control/image_build_request.hpp"
#include "domain/result.hpp"

namespace quorvel::image {

// The exec stream counts a stream silent this long as dead.
inline constexpr std::uint64_t kStreamSilenceLimitSecs = 60;

// Refuses an ENV ROZOVU_SSE_KEEPALIVE_SECS of 60 or more (InvalidArg).
Result<void> check_keepalive(std::string_view dockerfile);

// The default base's name and working directory with the first FROM
// reference as its docker_ref; InvalidArg without a FROM reference.
Result<control::BaseImage> base_from_dockerfile(std::string_view dockerfile);

}  // namespace quorvel::image
