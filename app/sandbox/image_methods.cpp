/*
 * Runs a sandbox's image work as coroutines over its control client and leaves the finished image
 * in the sandbox state, where a launch without an image finds it. The functions on the shared
 * handle keep the lock's guard in their frame, so other calls that need the lock wait until they
 * end. An error from any step ends the coroutine before the image is recorded, so the previous one
 * stays in place.
 */
#include "app/sandbox/image_methods.hpp"

#include <utility>

#include "app/control/image_operations.hpp"
#include "app/image/ensure_loop.hpp"
#include "app/runtime/blocking.hpp"
#include "domain/image/build_request_checks.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::sandbox {
namespace {

// The poll interval and the unscheduled threshold are the ensure loop's own constants, so changing
// them there changes plain builds too.
control::ImageWaitSettings build_wait_settings() {
  return control::ImageWaitSettings{kImageBuildWait, image::kEnsurePollInterval, image::kUnscheduledThreshold};
}

// Call it only with an image whose wait has succeeded. The image and its flag are set together
// because terminate clears the flag when it deletes the image.
void record_image(SandboxState& state, control::Image image) {
  state.image = std::move(image);
  state.flags.image_exists = true;
}

}  // namespace

// The caller holds the sandbox lock across both awaits, since `state` is a reference used again
// after them.
rt::Task<Result<control::Image>> build_image(SandboxState& state, control::ImageBuildRequest request) {
  const auto& client = *state.control;
  // Copied out first: the request is moved away on the next line, and the wait still needs its
  // size.
  const auto size = request.size;
  auto creating = control::create_zarizov_image(client, std::move(request), control::image_build_guard());
  QV_CO_TRY(created, co_await creating);
  auto waiting = control::wait_for_image_build(client, created.identifier, build_wait_settings(), size);
  QV_CO_TRY(waited, co_await waiting);
  // Records a copy, so this has to come before the move in the return.
  record_image(state, waited);
  co_return std::move(waited);
}

// Takes the shared pointer by value, so the coroutine frame keeps the state alive while it is
// suspended.
rt::Task<Result<control::Image>> build_image(std::shared_ptr<SandboxShared> shared,
                                             control::ImageBuildRequest request) {
  auto locking = sandbox_state_lock(*shared);
  auto guard = co_await locking;
  auto building = build_image(shared->state(), std::move(request));
  auto built = co_await building;
  co_return built;
}

rt::Task<Result<image::EnsuredImage>> ensure_image(std::shared_ptr<SandboxShared> shared,
                                                   image::EnsureRequest request) {
  // The ports are fixed when the sandbox is made: reading them needs no lock.
  const SandboxPorts& ports = shared->state().ports;
  auto scanning = rt::run_blocking_job<Result<image::ScannedInputs>>(
      [&] { return ports.scan_build_inputs(request.context_dir, request.project_dir); });
  auto scanned = co_await scanning;
  // There are two layers of failure: the job itself may not complete, with its text at index 1, or
  // it completes and the Result at index 0 carries the scan's own error.
  if (!scanned.ok()) {
    co_return Error(ErrorKind::Unexpected, "reading the build context failed: " + std::get<1>(scanned.value));
  }
  QV_CO_TRY(inputs, std::move(std::get<0>(scanned.value)));

  // Locked only now, so a slow scan of a large context does not hold up other calls on the
  // sandbox.
  auto locking = sandbox_state_lock(*shared);
  auto guard = co_await locking;
  SandboxState& state = shared->state();
  const auto& client = *state.control;

  auto preparing = rt::run_blocking_job<Result<image::EnsurePlan>>(
      [&] { return ports.prepare_ensure(request, client.region, client.agent_port, inputs); });
  auto prepared = co_await preparing;
  if (!prepared.ok()) {
    co_return Error(ErrorKind::Unexpected,
                    "preparing the image's artifact did not complete: " + std::get<1>(prepared.value));
  }
  QV_CO_TRY(plan, std::move(std::get<0>(prepared.value)));
  // The artifact is uploaded from the plan; the context is no longer needed.
  inputs.context.reset();

  // Services and account are looked up once and kept under the lock for later ensures. A failed
  // lookup stores nothing, so the next ensure asks again.
  if (!state.provider_services) {
    QV_CO_TRY(services, ports.provider_services(client.region));
    state.provider_services = std::move(services);
  }
  if (!state.account) {
    auto asking = state.provider_services->get_caller_identity();
    QV_CO_TRY(account, co_await asking);
    state.account = std::move(account);
  }

  // The image ARN is put together from region, account and the plan's name, which is why the plan
  // and the account come first.
  image::EnsureCall call{client,
                         *state.provider_services,
                         plan,
                         image::image_arn(client.region, *state.account, plan.name),
                         request.s3_bucket,
                         request.force,
                         request.wait_timeout.value_or(image::kDefaultBuildWait)};
  auto ensuring = image::run_ensure(std::move(call));
  QV_CO_TRY(ensured, co_await ensuring);
  record_image(state, ensured.image);
  co_return std::move(ensured);
}

rt::Task<Result<void>> preflight_build(std::shared_ptr<SandboxShared> shared, control::ImageBuildRequest request) {
  auto locking = sandbox_state_lock(*shared);
  auto guard = co_await locking;
  const auto& client = *shared->state().control;
  co_return image::check_build_request(client.region, client.agent_port, request);
}

// Waits for the lock like the rest, so during a build it answers only when the build has ended.
rt::Task<std::uint16_t> agent_port(std::shared_ptr<SandboxShared> shared) {
  auto locking = sandbox_state_lock(*shared);
  auto guard = co_await locking;
  co_return shared->state().control->agent_port;
}

rt::Task<Result<std::vector<control::ManagedZarizovImageVersionWire>>> managed_base_versions(
    std::shared_ptr<SandboxShared> shared, std::string base_image_arn) {
  auto locking = sandbox_state_lock(*shared);
  auto guard = co_await locking;
  const auto& client = *shared->state().control;
  // Only the prefix is checked: a name such as al2023 is refused here, and so is an empty or
  // shorter string, because compare clips its range instead of throwing.
  if (base_image_arn.compare(0, 4, "arn:") != 0) {
    const std::string region(client.region.name());
    co_return Error(ErrorKind::Precondition,
                    "ListManagedZarizovImageVersions needs the managed base's full ARN, not " + quote(base_image_arn) +
                        ". The service answers `ValidationException: Invalid ARN format: " + base_image_arn +
                        "` for a bare name (measured 2026-08-16), which names the value without saying which member "
                        "wanted an ARN. `BaseImage::al2023().arn(region)` builds one \u2014 arn:aws:lambda:" + region +
                        ":aws:zarizov-image:" + base_image_arn + ".");
  }
  auto listing = control::list_managed_zarizov_image_versions(client, std::move(base_image_arn));
  auto listed = co_await listing;
  co_return listed;
}

}  // namespace quorvel::sandbox
