// The image side of the control-plane client: every image operation as
// requests through the retrying sender, their replies decoded into the image
// wire records, and the logic some of them carry (the create body and its
// per-call randomness, the wait until an image is usable with its diagnosis
// of failed builds and its detector of builds never scheduled, the delete
// with whole-sequence attempts, the lookup by name).
//
// Every operation is a task that needs `client` (and every other reference
// argument) to outlive it. Text arguments are taken by value, so a caller may
// pass temporaries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/control/control_client.hpp"
#include "app/runtime/task.hpp"
#include "domain/control/image_build_request.hpp"
#include "domain/control/image_records.hpp"
#include "domain/control/wire_records.hpp"
#include "domain/cost/size_class.hpp"
#include "domain/duration.hpp"
#include "domain/result.hpp"

namespace quorvel::control {

// ---- Create ----------------------------------------------------------------------

// The local guards of an image build (the request's shapes and its agreement
// with the Dockerfile, the base image and the client's agent port), run before
// anything is sent. Nothing, or the first refusal.
using BuildRequestGuard = std::function<Result<void>(const ControlClient&, const ImageBuildRequest&)>;

// The guard every build runs: image::check_build_request against the
// client's region and agent port.
BuildRequestGuard image_build_guard();

// CreateZarizovImage. Runs `guard` first (an empty guard checks nothing: for
// callers that ran the guards themselves) and returns its refusal unchanged.
// A requested log stream gets "/" and 16 fresh lowercase hex digits, and the
// client token ("create-{token scope or name}-{16 hex}") is fresh on every
// call; an entropy failure ends the call before anything is sent. The result
// carries the reply's ARN, name, state and version, the request's log group,
// the resolved stream and the request's size class. The service's refusal
// (a name in use, ...) is returned as classified, not retried or looked up.
rt::Task<Result<Image>> create_zarizov_image(const ControlClient& client, ImageBuildRequest request,
                                             BuildRequestGuard guard);

// ---- Reads -----------------------------------------------------------------------

// GetZarizovImage for an image name or ARN ("imageIdentifier" checked first).
rt::Task<Result<GetZarizovImageResponseWire>> get_zarizov_image(const ControlClient& client, std::string identifier);

// Every ListZarizovImages page, without a name filter, items in reply order.
rt::Task<Result<std::vector<ZarizovImageSummaryWire>>> list_zarizov_images(const ControlClient& client);

// The first image whose name equals `name` exactly ("nameFilter" checked
// first), reading ListZarizovImages pages filtered by that name until one
// matches; none when no page holds one. A failed page ends the search with
// its error.
rt::Task<Result<std::optional<ZarizovImageSummaryWire>>> find_image_by_name(const ControlClient& client,
                                                                            std::string name);

// The ARN to launch: an identifier beginning with "arn:" as it is; otherwise
// the ARN of the image of exactly that name (find_image_by_name), or
// Precondition "no image named {} exists in {} ..." when there is none.
rt::Task<Result<std::string>> resolve_image_arn(const ControlClient& client, std::string identifier);

// Every ListZarizovImageVersions page ("imageIdentifier" checked first).
rt::Task<Result<std::vector<ZarizovImageVersionSummaryWire>>> list_zarizov_image_versions(const ControlClient& client,
                                                                                          std::string identifier);

// The first item of the first ListZarizovImageVersions page; none when there
// is none or anything fails.
rt::Task<std::optional<ZarizovImageVersionSummaryWire>> first_image_version(const ControlClient& client,
                                                                            std::string identifier);

// Every ListZarizovImageBuilds page of one version ("imageIdentifier" and the
// NonBlankString "imageVersion" checked first).
rt::Task<Result<std::vector<ZarizovImageBuildSummaryWire>>> list_zarizov_image_builds(const ControlClient& client,
                                                                                      std::string identifier,
                                                                                      std::string version);

// The same listing, with none for any failure.
rt::Task<std::optional<std::vector<ZarizovImageBuildSummaryWire>>> list_version_builds(const ControlClient& client,
                                                                                       std::string identifier,
                                                                                       std::string version);

// GetZarizovImageBuild ("imageIdentifier", then "imageVersion" and "buildId"
// as NonBlankString, checked first).
rt::Task<Result<GetImageBuildResponseWire>> get_zarizov_image_build(const ControlClient& client,
                                                                    std::string identifier, std::string version,
                                                                    std::string build_id);

// ---- Version status --------------------------------------------------------------

// UpdateZarizovImageVersion ("imageIdentifier" and the Version rule on
// "imageVersion" checked first). A readback whose status differs from the one
// asked for is a Platform error, never a success.
rt::Task<Result<ZarizovImageVersionSummaryWire>> update_zarizov_image_version(const ControlClient& client,
                                                                              std::string identifier,
                                                                              std::string version,
                                                                              ImageVersionStatus status);

// ---- Delete ----------------------------------------------------------------------

// The defaults of a teardown's delete.
inline constexpr std::uint32_t kDeleteAttempts = 20;
inline constexpr Duration kDeleteBackoff = Duration::from_secs(15);

// Deletes an image and its extra versions: each attempt lists every version,
// deletes all but the first listed, then deletes the image. Up to `attempts`
// attempts (at least one), `backoff` apart. True once the service took the
// image's deletion; false when every attempt failed or the identifier is one
// no request could carry. Never an error: a teardown's delete must not raise.
rt::Task<bool> delete_zarizov_image(const ControlClient& client, std::string identifier, std::uint32_t attempts,
                                    Duration backoff);

// One DeleteZarizovImage of a whole image by ARN, no retries beyond the
// transport's. A 2xx reply that still reports a failed state (DELETE_FAILED)
// is a Platform error: the image still exists and still bills.
rt::Task<Result<DeleteImageResponseWire>> delete_zarizov_image_once(const ControlClient& client,
                                                                    std::string image_arn);

// ---- Managed base images ---------------------------------------------------------

// The first ListManagedZarizovImages page's items.
rt::Task<Result<std::vector<ManagedZarizovImageSummaryWire>>> list_managed_zarizov_images(const ControlClient& client);

// Every ListManagedZarizovImageVersions page of one managed base (its full ARN).
rt::Task<Result<std::vector<ManagedZarizovImageVersionWire>>> list_managed_zarizov_image_versions(
    const ControlClient& client, std::string managed_base_arn);

// ---- Waiting for a build ---------------------------------------------------------

struct ImageWaitSettings {
  Duration deadline = Duration::from_secs(2700);               // 45 minutes
  Duration poll_interval = Duration::from_secs(15);
  Duration unscheduled_threshold = Duration::from_secs(240);  // when to look for builds never scheduled
};

// Polls GetZarizovImage until the image is usable and returns it (its
// version the latest active one, empty when none; `size` carried over).
// A failed image ends the wait with a Platform error that says why, from the
// failed version's and its builds' reasons. Once, after the threshold, it
// checks whether every build of the image's first version is still PENDING:
// then it fails with BuildWedged, since waiting will not help. Past the
// deadline it fails with the shared wait-timeout error.
rt::Task<Result<Image>> wait_for_image_build(const ControlClient& client, std::string identifier,
                                             ImageWaitSettings settings, cost::SizeClass size);

}  // namespace quorvel::control
