/*
 * Brings the image behind one ARN to a usable build by reusing, awaiting or rebuilding what the
 * service reports. run_ensure describes the image, sorts the answer with classify and takes one
 * branch; when a build is needed it uploads the artifact, creates the image and waits for it. A
 * failed build wait falls through to a recovery step, which describes the image again and may
 * restart the loop. The flags uploaded, deleted and retried live outside the loop, so a second
 * pass knows what the first has already done.
 */
#include "app/image/ensure_loop.hpp"

#include "app/control/image_operations.hpp"
#include "domain/result.hpp"
#include "domain/validation.hpp"

namespace quorvel::image {
namespace {

using control::GetZarizovImageResponseWire;
using control::ImageState;

enum class Class { Gone, Ready, Failed, Deleting, Building };

// A missing record and one in the Deleted state both come out as Gone. Any other result means the
// optional holds a record, which run_ensure relies on when it dereferences it.
Class classify(const std::optional<GetZarizovImageResponseWire>& described) {
  if (!described) return Class::Gone;
  switch (ImageState::parse(described->state).value()) {
    case ImageState::Ready:
      return Class::Ready;
    case ImageState::Failed:
      return Class::Failed;
    case ImageState::Deleting:
      return Class::Deleting;
    case ImageState::Deleted:
      return Class::Gone;
    case ImageState::InProgress:
      break;
  }
  return Class::Building;
}

control::ImageWaitSettings wait_settings(Duration build_wait) {
  return control::ImageWaitSettings{build_wait, kEnsurePollInterval, kUnscheduledThreshold};
}

}  // namespace

std::string image_arn(const Region& region, std::string_view account, std::string_view name) {
  return "arn:aws:lambda:" + std::string(region.name()) + ":" + std::string(account) + ":zarizov-image:" +
         std::string(name);
}

rt::Task<Result<std::optional<GetZarizovImageResponseWire>>> describe_image(const control::ControlClient& client,
                                                                             std::string arn) {
  auto getting = control::get_zarizov_image(client, std::move(arn));
  auto reply = co_await getting;
  if (reply) co_return std::optional<GetZarizovImageResponseWire>(std::move(*reply));
  // Absence is an expected answer, so a 404 becomes a success holding an empty optional; other
  // failures stay errors and end the caller's work.
  if (reply.error().http_status() == 404) co_return std::optional<GetZarizovImageResponseWire>();
  co_return std::move(reply).error();
}

rt::Task<Result<void>> wait_until_gone(const control::ControlClient& client, std::string arn,
                                       std::optional<std::string> pre_delete_state) {
  const Duration start = client.clock->elapsed();
  while (true) {
    auto describing = describe_image(client, arn);
    QV_CO_TRY(described, co_await describing);
    if (!described) co_return Result<void>();
    const std::string& state = described->state;
    // Tested ahead of the general state check below, which could otherwise take DELETE_FAILED for
    // a new image under the name and report success.
    if (state == "DELETE_FAILED") {
      co_return Error(ErrorKind::Platform,
                      "image " + arn +
                          " reports DELETE_FAILED, so its name cannot be freed for a rebuild. Delete it by hand (`aws "
                          "lambda-dazoduve delete-zarizov-image`), or pass a different name prefix.");
    }
    // An answer that repeats pre_delete_state may just predate the deletion, so polling goes on; a
    // different state means the old image no longer holds the name. With nullopt the second test
    // always holds, and only DELETING keeps the loop going.
    if (state != "DELETING" && state != pre_delete_state) co_return Result<void>();
    const Duration waited = client.clock->elapsed() - start;
    // The limit is tested after a describe, so an image found gone on the last poll still counts
    // as success. If replies took no time, polls would fall at 0, 15, 30 and so on, with the last
    // at 300 s.
    if (waited >= kDeleteWait) {
      co_return wait_timeout_error("image " + arn + " was still present after its deletion", waited);
    }
    auto pause = client.clock->sleep(kEnsurePollInterval);
    co_await pause;
  }
}

rt::Task<Result<void>> delete_and_wait(const control::ControlClient& client, std::string arn,
                                       std::optional<std::string> pre_delete_state) {
  auto deleting = control::delete_zarizov_image_once(client, arn);
  QV_CO_CHECK(co_await deleting);
  auto waiting = wait_until_gone(client, std::move(arn), std::move(pre_delete_state));
  auto gone = co_await waiting;
  co_return gone;
}

// The call is taken by value, but it holds client, services and plan by reference, so those three
// must outlive the task.
rt::Task<Result<EnsuredImage>> run_ensure(EnsureCall call) {
  const auto& client = call.client;
  const auto& plan = call.plan;
  const auto size = plan.request.size;
  bool uploaded = false;
  bool deleted = false;
  bool retried = false;

  // Captures by reference, so uploaded is read when the result is built, not when the lambda is
  // defined.
  auto done = [&](control::Image image, bool reused) {
    return EnsuredImage{std::move(image), plan.artifact_uri, plan.warnings, reused, uploaded};
  };
  auto wait_build = [&]() {
    return control::wait_for_image_build(client, call.arn, wait_settings(call.build_wait), size);
  };

  while (true) {
    auto describing = describe_image(client, call.arn);
    QV_CO_TRY(described, co_await describing);
    const Class cls = classify(described);
    // Force is spent once a deletion is done: a restarted pass then reuses a Ready image instead
    // of deleting it again.
    const bool force = call.force && !deleted;

    // The error of a build wait that failed, for the recovery below.
    std::optional<Error> wait_error;
    bool build = false;
    if (cls == Class::Gone) {
      build = true;
    } else if (cls == Class::Ready && !force) {
      co_return done(control::ensured_image_from_response(*described, size), true);
    } else if (cls == Class::Ready || cls == Class::Failed) {
      auto deleting = delete_and_wait(client, call.arn, described->state);
      QV_CO_CHECK(co_await deleting);
      deleted = true;
      build = true;
    } else if (cls == Class::Deleting) {
      auto waiting = wait_until_gone(client, call.arn, std::nullopt);
      QV_CO_CHECK(co_await waiting);
      build = true;
    } else if (force) {
      // A build in flight is waited out before the forced delete.
      const Duration start = client.clock->elapsed();
      std::optional<GetZarizovImageResponseWire> settled;
      while (true) {
        auto pause = client.clock->sleep(kEnsurePollInterval);
        co_await pause;
        auto polling = describe_image(client, call.arn);
        QV_CO_TRY(polled, co_await polling);
        // A failed build ends this wait as well as a finished one, since the image is to be
        // replaced either way.
        if (classify(polled) != Class::Building) {
          settled = std::move(polled);
          break;
        }
        const Duration waited = client.clock->elapsed() - start;
        // The sleep is not shortened near the limit. With a build_wait of 20 s and instant
        // replies, the polls at 15 s and 30 s both run, and the timeout reports 30 s.
        if (waited >= call.build_wait) {
          co_return wait_timeout_error("image " + call.arn + " did not finish building", waited);
        }
      }
      if (classify(settled) != Class::Gone) {
        // Describes once more so that the delete is given the current state as its pre-delete
        // state, and is skipped if the image has vanished meanwhile.
        auto again = describe_image(client, call.arn);
        QV_CO_TRY(now, co_await again);
        if (now) {
          auto deleting = delete_and_wait(client, call.arn, now->state);
          QV_CO_CHECK(co_await deleting);
        }
      }
      // Set even if the image went away by itself, because that also leaves the name free for the
      // forced rebuild.
      deleted = true;
      build = true;
    } else {
      auto waiting = wait_build();
      auto waited = co_await waiting;
      if (waited) co_return done(std::move(*waited), true);
      wait_error = std::move(waited).error();
    }

    if (build) {
      // After a restart the artifact is already in the bucket, so the pass goes straight to the
      // create.
      if (!uploaded) {
        auto putting = call.services.put_object(call.bucket, plan.artifact_key, plan.artifact);
        QV_CO_CHECK(co_await putting);
        uploaded = true;
      }
      auto creating = control::create_zarizov_image(client, plan.request, control::image_build_guard());
      auto created = co_await creating;
      if (created) {
        auto waiting = wait_build();
        auto waited = co_await waiting;
        if (waited) co_return done(std::move(*waited), false);
        wait_error = std::move(waited).error();
      } else if (created.error().kind() == ErrorKind::Platform) {
        // Perhaps another caller created the same name first.
        auto again = describe_image(client, call.arn);
        QV_CO_TRY(now, co_await again);
        const Class now_cls = classify(now);
        // Counts as reused because this call's own create was refused, even though uploaded may be
        // true.
        if (now_cls == Class::Ready) co_return done(control::ensured_image_from_response(*now, size), true);
        if (now_cls == Class::Building || now_cls == Class::Failed) {
          auto waiting = wait_build();
          auto waited = co_await waiting;
          if (waited) co_return done(std::move(*waited), true);
          wait_error = std::move(waited).error();
        } else {
          // The name is Gone or Deleting here, so another pass may succeed. This path shares its
          // single restart with the recovery below; once that is spent, the create's error is
          // returned.
          if (retried) co_return std::move(created).error();
          retried = true;
          continue;
        }
      } else {
        co_return std::move(created).error();
      }
    }

    // Recover from a failed build wait: restart once when the image is gone
    // or going.
    if (retried) co_return std::move(*wait_error);
    auto checking = describe_image(client, call.arn);
    QV_CO_TRY(checked, co_await checking);
    const bool gone_or_going = !checked || checked->state == "DELETING";
    // An image that is still there in another state keeps the wait's own error; this describe only
    // decides whether to restart.
    if (!gone_or_going) co_return std::move(*wait_error);
    retried = true;
  }
}

}  // namespace quorvel::image
