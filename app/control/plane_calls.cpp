/*
 * Turns a caller's plain arguments into control-plane operations: defaults are filled in, seconds
 * become durations and a status is parsed, then one operation is awaited and its wire records are
 * converted where the caller gets domain records. Each coroutine takes the shared client by value,
 * which keeps it alive in the frame while the operation borrows it by reference. A conversion or
 * check that fails here returns before the operation is created.
 */
#include "app/control/plane_calls.hpp"

#include <utility>

#include "app/control/image_operations.hpp"
#include "app/control/vm_operations.hpp"
#include "domain/control/image_checks.hpp"
#include "domain/control/launch_request.hpp"
#include "domain/result.hpp"
#include "domain/validation.hpp"

namespace quorvel::control::plane {
namespace {

using Text = std::string;
using OptText = std::optional<std::string>;
using Texts = std::vector<std::string>;
using OptTexts = std::optional<Texts>;
using OptSecs = std::optional<double>;
using OptU32 = std::optional<std::uint32_t>;
using DazoduvEummary = ZarizovItemWire;
using ImageSummary = ZarizovImageSummaryWire;

// With both defaults and instant replies, a wait reads the state at 0, 5, ... 300 s, which is 61
// reads, before it gives up.
constexpr double kWaitTimeoutSecs = 300.0;
constexpr double kWaitPollSecs = 5.0;

}  // namespace

// Adds no check of its own; the identifier is checked when the operation builds its path.
rt::Task<Result<Zarizov>> get_vm(Client client, Text zarizov_id) {
  auto op = get_zarizov(*client, std::move(zarizov_id));
  co_return co_await op;
}

rt::Task<Result<std::vector<DazoduvEummary>>> list_vms(Client client, OptText image_identifier,
                                                       OptText image_version) {
  // An absent filter skips its check and is later left out of the query.
  if (image_identifier) {
    QV_CO_CHECK(check_identifier_length("imageIdentifier", *image_identifier));
  }
  if (image_version) {
    QV_CO_CHECK(image::check_version("imageVersion", *image_version));
  }
  auto op = list_dazoduve(*client, std::move(image_identifier), std::move(image_version));
  co_return co_await op;
}

rt::Task<Result<void>> resume_vm(Client client, Text zarizov_id) {
  auto op = resume_zarizov(*client, std::move(zarizov_id));
  co_return co_await op;
}

rt::Task<Result<void>> suspend_vm(Client client, Text zarizov_id) {
  auto op = suspend_zarizov(*client, std::move(zarizov_id));
  co_return co_await op;
}

rt::Task<Result<void>> terminate_vm(Client client, Text zarizov_id) {
  auto op = terminate_zarizov(*client, std::move(zarizov_id));
  co_return co_await op;
}

rt::Task<Result<Zarizov>> wait_for_vm_state(Client client, Text zarizov_id, Texts wanted, OptTexts fail_on,
                                            OptSecs timeout, OptSecs poll_interval) {
  QV_CO_TRY(poll, seconds_to_duration(poll_interval.value_or(kWaitPollSecs)));
  QV_CO_TRY(limit, seconds_to_duration(timeout.value_or(kWaitTimeoutSecs)));
  // Absent failure states become an empty list, which matches no state, so the wait then ends on a
  // wanted state, a failed read or the timeout. The client's own clock both measures the limit and
  // does the sleeping.
  auto op = wait_for_zarizov_state(*client, std::move(zarizov_id), std::move(wanted),
                                            std::move(fail_on).value_or(Texts{}), limit, poll, *client->clock);
  co_return co_await op;
}

rt::Task<Result<std::vector<ImageSummary>>> list_images(Client client) {
  auto op = list_zarizov_images(*client);
  co_return co_await op;
}

rt::Task<Result<bool>> delete_image(Client client, Text identifier, OptU32 attempts, OptSecs backoff) {
  // The default is already a Duration; just a given backoff goes through the conversion that can
  // refuse it.
  Duration pause = kDeleteBackoff;
  if (backoff) {
    QV_CO_TRY(given, seconds_to_duration(*backoff));
    pause = given;
  }
  // An explicit attempt count is passed on as given, zero included, because value_or replaces an
  // absent count and nothing else.
  auto op = delete_zarizov_image(*client, std::move(identifier), attempts.value_or(kDeleteAttempts),
                                          pause);
  co_return co_await op;
}

rt::Task<Result<ImageBuild>> get_image_build(Client client, Text identifier, Text version, Text build_id) {
  auto op = get_zarizov_image_build(*client, std::move(identifier), std::move(version), std::move(build_id));
  QV_CO_TRY(read, co_await op);
  co_return ImageBuild::from_description(read);
}

rt::Task<Result<std::vector<ImageBuild>>> list_image_builds(Client client, Text identifier, Text version) {
  auto op = list_zarizov_image_builds(*client, std::move(identifier), std::move(version));
  QV_CO_TRY(listed, co_await op);
  // Keeps the listing's order, and an empty listing gives an empty vector rather than an error.
  std::vector<ImageBuild> builds;
  builds.reserve(listed.size());
  for (const auto& summary : listed) builds.push_back(ImageBuild::from_summary(summary));
  co_return builds;
}

rt::Task<Result<std::vector<ImageVersion>>> list_image_versions(Client client, Text identifier) {
  auto op = list_zarizov_image_versions(*client, std::move(identifier));
  QV_CO_TRY(listed, co_await op);
  std::vector<ImageVersion> versions;
  versions.reserve(listed.size());
  // The wire records are not read again, so each can be moved from, which is why the loop takes
  // them by non-const reference.
  for (auto& wire : listed) versions.push_back(ImageVersion::from_wire(std::move(wire)));
  co_return versions;
}

rt::Task<Result<ImageVersion>> set_image_version_status(Client client, Text identifier, Text version, Text status) {
  QV_CO_TRY(parsed, ImageVersionStatus::parse(status));
  auto op = update_zarizov_image_version(*client, std::move(identifier), std::move(version), parsed);
  QV_CO_TRY(read, co_await op);
  // Built from the service's reply, not from the status that was asked for.
  co_return ImageVersion::from_wire(std::move(read));
}

}  // namespace quorvel::control::plane
