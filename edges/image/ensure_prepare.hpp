// The local half of an image ensure, run as one blocking job before any call:
// the bucket, the base, the digest and the artifact in one pass over the
// inputs, the reuse key and name, the key prefix, the artifact's location and
// every build guard.
#pragma once

#include <cstdint>

#include "domain/image/ensure_records.hpp"
#include "domain/region.hpp"
#include "domain/result.hpp"

namespace quorvel::edges {

// The context and the project directory read (refusals as the walk and the
// dependency-file check make them).
Result<image::ScannedInputs> scan_build_inputs(const std::optional<std::string>& context_dir,
                                               const std::optional<std::string>& project_dir);

// The plan, or the first refusal; nothing is sent either way.
Result<image::EnsurePlan> prepare_ensure(const image::EnsureRequest& request, const Region& region,
                                         std::uint16_t agent_port, const image::ScannedInputs& inputs);

}  // namespace quorvel::edges
