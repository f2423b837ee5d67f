// The service half of an image ensure: describe the content-addressed image,
// then reuse it, wait for it, delete and rebuild it, or upload the artifact,
// create it and wait. At most one upload, one deletion and one restart per
// call; every wait sleeps on the client's clock.
#pragma once

#include <optional>
#include <string>

#include "app/control/control_client.hpp"
#include "app/ports/provider_services.hpp"
#include "app/runtime/task.hpp"
#include "domain/control/image_records.hpp"
#include "domain/control/wire_records.hpp"
#include "domain/duration.hpp"
#include "domain/image/ensure_records.hpp"
#include "domain/result.hpp"

namespace quorvel::image {

inline constexpr Duration kEnsurePollInterval = Duration::from_secs(15);
inline constexpr Duration kDeleteWait = Duration::from_secs(300);
inline constexpr Duration kUnscheduledThreshold = Duration::from_secs(240);

// "arn:aws:lambda:{region}:{account}:zarizov-image:{name}".
std::string image_arn(const Region& region, std::string_view account, std::string_view name);

// GetZarizovImage by ARN; none when the service answers 404.
rt::Task<Result<std::optional<control::GetZarizovImageResponseWire>>> describe_image(
    const control::ControlClient& client, std::string arn);

// Polls until the image is gone: absent, or in a state other than DELETING
// and the pre-delete state. DELETE_FAILED is a Platform refusal; 300 s
// without an end is the shared wait timeout.
rt::Task<Result<void>> wait_until_gone(const control::ControlClient& client, std::string arn,
                                       std::optional<std::string> pre_delete_state);

// One DeleteZarizovImage, then wait_until_gone.
rt::Task<Result<void>> delete_and_wait(const control::ControlClient& client, std::string arn,
                                       std::optional<std::string> pre_delete_state);

struct EnsureCall {
  const control::ControlClient& client;
  control::ProviderServices& services;
  const EnsurePlan& plan;
  std::string arn;
  std::string bucket;
  bool force = false;
  Duration build_wait = kDefaultBuildWait;
};

// The ensure from its describe on; the plan's artifact is uploaded only when a
// build is needed.
rt::Task<Result<EnsuredImage>> run_ensure(EnsureCall call);

}  // namespace quorvel::image
