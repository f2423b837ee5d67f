// A sandbox's image work: build an image from an uploaded artifact, ensure
// the content-addressed image of a Dockerfile and its context, pack the
// artifact for a caller who uploads it, check a build request without a call,
// and list a managed base's versions.
//
// Build and ensure hold the sandbox lock from their first call to the end of
// their last wait; on success the image becomes the sandbox's image, the one
// run launches when given none.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/runtime/task.hpp"
#include "app/sandbox/state.hpp"
#include "domain/control/image_build_request.hpp"
#include "domain/control/image_records.hpp"
#include "domain/control/wire_records.hpp"
#include "domain/image/ensure_records.hpp"
#include "domain/result.hpp"

namespace quorvel::sandbox {

// The build waits' settings.
inline constexpr Duration kImageBuildWait = Duration::from_secs(2700);

// Guards, CreateZarizovImage, the wait until usable; under the caller's lock.
rt::Task<Result<control::Image>> build_image(SandboxState& state, control::ImageBuildRequest request);
rt::Task<Result<control::Image>> build_image(std::shared_ptr<SandboxShared> shared,
                                             control::ImageBuildRequest request);

// The scan (a blocking job, before the lock), then under the lock: the local
// preparation (a blocking job), the account, and the ensure.
rt::Task<Result<image::EnsuredImage>> ensure_image(std::shared_ptr<SandboxShared> shared,
                                                   image::EnsureRequest request);

// Every build guard against the sandbox's region and agent port; no call.
rt::Task<Result<void>> preflight_build(std::shared_ptr<SandboxShared> shared, control::ImageBuildRequest request);

// The agent port the artifact's default Dockerfile is written for.
rt::Task<std::uint16_t> agent_port(std::shared_ptr<SandboxShared> shared);

// Every ListManagedZarizovImageVersions page, for a full managed base ARN.
rt::Task<Result<std::vector<control::ManagedZarizovImageVersionWire>>> managed_base_versions(
    std::shared_ptr<SandboxShared> shared, std::string base_image_arn);

}  // namespace quorvel::sandbox
