// The build artifact and the build-context digest from one pass over the
// inputs: each context file is read once, and the same bytes feed the digest
// and the file's zip entry, so the two always describe the same bytes. Only
// the archive and one file are held at a time.
//
// Archive entries, in order: "Dockerfile" (0644), "rozovu" (0755), the
// project's manifest and lockfile (0644), then the context files in path
// order with their modes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/image/context_scan.hpp"
#include "domain/image/project_files.hpp"
#include "domain/result.hpp"

namespace quorvel::edges {

struct DigestAndArtifact {
  std::string digest;        // 64 lowercase hex characters
  Result<std::string> artifact;  // the archive, or why it cannot be packed
};

// The zip limits, known before anything is read: more entries than a zip
// without ZIP64 holds, or a file of 4 GiB or more (InvalidArg).
Result<void> check_zip_limits(const std::optional<image::ProjectFiles>& project, const image::ContextScan* context);

// The digest and, when the inputs can be packed, the archive. A refusal to
// pack (the daemon is no aarch64 ELF, a context root file the project files
// already carry) leaves the digest computed and is returned as the artifact's
// error; limits and read failures end the pass.
Result<DigestAndArtifact> digest_and_pack(std::string_view binary, std::string_view dockerfile,
                                          const std::optional<image::ProjectFiles>& project,
                                          const image::ContextScan* context);

// The archive alone (no context read twice: none is given by its callers).
Result<std::string> pack_build_artifact(std::string_view binary, std::string_view dockerfile,
                                        const std::optional<image::ProjectFiles>& project,
                                        const image::ContextScan* context);

}  // namespace quorvel::edges
