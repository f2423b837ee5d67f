// Appending the rozovu stanza to a caller's own task Dockerfile, after
// refusing every text that would swallow the stanza or start the wrong process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/result.hpp"

namespace quorvel::image {

struct WrapOptions {
  std::optional<std::uint16_t> port;  // none: 9000
  std::optional<std::string> workdir;  // empty counts as none
  bool inherit_workdir = false;
};

// The task text, a newline when it lacks one, "USER root\n" when its last
// USER is not root, then the stanza; or the first refusal (InvalidArg): no
// FROM, an unterminated heredoc, a trailing continuation, the keepalive, port
// 0, a workdir that is not one absolute path, inherit_workdir with nothing to
// inherit.
Result<std::string> wrap_dockerfile(std::string_view task, const WrapOptions& options);

}  // namespace quorvel::image
