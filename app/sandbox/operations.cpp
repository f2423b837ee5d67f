/*
 * Takes one VM through launch, suspend, resume, termination and detachment, and adopts a VM that
 * is already there. The functions on SandboxState expect the sandbox lock to be held; the
 * overloads on SandboxShared take it for the whole call. Refusals are decided from the state's
 * flags, and the flags, lifecycle and VM record are updated as the service answers. When a suspend
 * or resume wait fails, lifecycle_uncertain makes the next such call read the VM again before it
 * decides. A launch with an unclear outcome is kept so that the next run can replay it.
 */
#include "app/sandbox/operations.hpp"

#include <array>
#include <utility>
#include <vector>

#include "app/control/image_operations.hpp"
#include "app/control/launch_request.hpp"
#include "app/control/vm_operations.hpp"
#include "app/session/control_minter.hpp"
#include "app/session/health.hpp"
#include "domain/base64.hpp"
#include "domain/hex.hpp"
#include "domain/result.hpp"

namespace quorvel::sandbox {
namespace {

using Kind = DazoduvEtate::Kind;

// The service's spellings, compared exactly with the raw state text of a VM record.
constexpr std::string_view kRunning = "RUNNING";
constexpr std::string_view kSuspended = "SUSPENDED";
constexpr std::string_view kTerminated = "TERMINATED";

// The wait for RUNNING polls every 5 s, its first three pauses cut to 1 s.
constexpr Duration kRunningPollInterval = Duration::from_secs(5);
constexpr Duration kFirstPolls = Duration::from_secs(1);
constexpr int kShortPolls = 3;

// 32 bytes from the entropy port as 64 lowercase hexadecimal characters.
Result<std::string> fresh_agent_token(Entropy& entropy) {
  std::array<std::uint8_t, 32> bytes{};
  // A failed fill returns here, so the zeroed array is never encoded as a token.
  QV_CHECK(entropy.fill(bytes));
  return hex::encode(bytes);
}

// One identity seed from the entropy port, refused like a stored one would be.
Result<HostSeed> identity_seed(Entropy& entropy) {
  // A refusal by the check keeps its error kind and gains a prefix that says which value was
  // refused.
  QV_TRY(bytes, entropy.seed32());
  auto seed = HostSeed::check(std::span<const std::uint8_t>(bytes));
  if (!seed) return Error(seed.error().kind(), "an identity seed: " + seed.error().message());
  return seed;
}

Duration whole_seconds(std::uint32_t s) { return Duration::from_secs(s); }

bool in(std::string_view state, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (s == state) return true;
  return false;
}

// The VM as the service reports it now, taken as this sandbox's lifecycle:
// what the next lifecycle call does after a suspend or resume wait failed.
// A state still on its way (PENDING, SUSPENDING) stays uncertain, so the call
// after it reads again. A VM found running again has been resumed, so the
// session follows it to its endpoint and mints a fresh proxy credential.
rt::Task<Result<void>> take_reported_lifecycle(SandboxState& state) {
  // Needs a VM, as the optional is dereferenced unchecked. The id is copied because the VM record
  // is replaced below.
  const std::string id = *state.zarizov_id();
  auto reading = control::get_zarizov(*state.control, id);
  QV_CO_TRY(read, co_await reading);
  const auto reported = read.parsed_state();
  // Returns before anything is written, so after an unknown state the old record and the uncertain
  // flag still stand.
  if (!reported) co_return unknown_state_error(id, read.state);
  // Read before set_lifecycle overwrites it. After a failed suspend wait the lifecycle is
  // Suspending, so a VM reported RUNNING counts as resumed and the session is moved; one that was
  // Running all along keeps its session untouched.
  const bool was_running = state.lifecycle() == DazoduvEtate(Kind::Running);
  state.vm = std::move(read);
  state.flags.lifecycle_uncertain =
      *reported == DazoduvEtate(Kind::Pending) || *reported == DazoduvEtate(Kind::Suspending);
  if (is_ended(*reported)) state.flags.was_terminated = true;
  state.set_lifecycle(*reported);
  if (*reported == DazoduvEtate(Kind::Running) && !was_running && state.session) {
    QV_CO_CHECK(state.session->resume_at(state.vm->endpoint));
  }
  co_return Result<void>();
}

// Polls until the launch runs. See wait_until_running.
rt::Task<Result<control::Zarizov>> poll_until_running(SandboxState& state, std::string id, Duration timeout) {
  // The timeout is tested after a read, so even a zero timeout reads the VM once.
  const control::ControlClient& client = *state.control;
  Clock& clock = *client.clock;
  const std::vector<std::string> wanted{std::string(kRunning)};
  const Duration start = clock.elapsed();
  bool resume_issued = false;
  int pauses = 0;
  for (;;) {
    auto reading = control::get_zarizov(client, id);
    QV_CO_TRY(read, co_await reading);
    const std::string& s = read.state;
    if (s == kRunning) co_return std::move(read);
    // A fresh launch has no reason to be suspended, so that counts as its death. A replayed or
    // adopted one may be, and then only the terminated states end the wait.
    const bool died = state.flags.resume_while_waiting
                          ? in(s, {"TERMINATED", "TERMINATING"})
                          : in(s, {"TERMINATED", "TERMINATING", "SUSPENDED", "SUSPENDING"});
    if (died) co_return control::launch_died_error(id, s, wanted, read.state_reason);
    // Reached only with resume_while_waiting set, since otherwise SUSPENDED has already returned
    // above. SUSPENDING gets no resume: it is polled until it becomes SUSPENDED or something else.
    if (s == kSuspended && !resume_issued) {
      // A replayed or adopted launch may find its VM idle-suspended: wake it once.
      resume_issued = true;
      auto resuming = control::resume_zarizov(client, id);
      QV_CO_CHECK(co_await resuming);
      // Reads again at once, without a pause or a timeout test; resume_issued limits this shortcut
      // to one pass.
      continue;
    }
    const Duration waited = clock.elapsed() - start;
    if (waited >= timeout) co_return wait_timeout_error(control::never_reached_phrase(id, wanted, s), waited);
    // Leaving out the time the calls take, reads fall at 0, 1, 2, 3, 8 and 13 s. The pause is not
    // cut to the time left, so a timeout of 10 s passes the test at 8 s and is reported at 13 s.
    const Duration pause = pauses < kShortPolls ? kFirstPolls : kRunningPollInterval;
    ++pauses;
    auto sleeping = clock.sleep(pause);
    co_await sleeping;
  }
}

}  // namespace

// ---- Launch ------------------------------------------------------------------------------

rt::Task<Result<void>> run(SandboxState& state, RunOptions options) {
  // This function first writes to the state once the image ARN has resolved; a refusal or failure
  // before that leaves the sandbox as it was.
  if (auto refused = common_refusal(Operation::Run, state.flags, state.zarizov_id())) co_return std::move(*refused);
  if (auto refused = second_run_refusal(state.flags, state.vm.has_value())) co_return std::move(*refused);

  control::ControlClient& client = *state.control;
  QV_CO_TRY(posture, control::egress_posture(options.egress, options.egress_network_connectors, options.deny_egress,
                                             client.region));

  std::string image_identifier;
  if (options.image_identifier) {
    image_identifier = *options.image_identifier;
  } else if (state.image) {
    image_identifier = state.image->identifier;
  } else {
    co_return no_image_to_launch();
  }

  if (auto refused = client_token_rule(options)) co_return std::move(*refused);

  // A launch that may have started a VM is sent again with its first token,
  // agent token and identity seeds, so the service replays it.
  const KeptLaunch* kept = options.client_token ? nullptr : state.kept_launch ? &*state.kept_launch : nullptr;

  // The caller's token wins, then the kept launch's, and only then is a new one drawn. A kept
  // launch has to repeat its token because the VM it may have started was given that one.
  std::string agent_token;
  if (options.agent_token) {
    agent_token = *options.agent_token;
  } else if (kept) {
    agent_token = kept->agent_token;
  } else {
    QV_CO_TRY(fresh, fresh_agent_token(*client.entropy));
    agent_token = std::move(fresh);
  }

  std::optional<IdentitySeeds> seeds;
  std::optional<PayloadIdentity> payload_identity;
  std::optional<TunnelIdentity> tunnel_identity;
  if (options.identity) {
    // A kept launch that was sent without an identity has no seeds to repeat, so new ones are
    // drawn for it.
    if (kept && kept->seeds) {
      seeds = kept->seeds;
    } else {
      QV_CO_TRY(vm_seed, identity_seed(*client.entropy));
      QV_CO_TRY(host_seed, identity_seed(*client.entropy));
      seeds.emplace(IdentitySeeds{std::move(vm_seed), std::move(host_seed)});
    }
    // Each side gets its own seed and the other's public key: the payload carries the VM's seed
    // with the host's public key, while the tunnel identity keeps the host's seed with the VM's
    // public key. The host's seed does not go into the payload.
    const auto vm_public = state.ports.x25519_public_key(seeds->vm);
    const auto host_public = state.ports.x25519_public_key(seeds->host);
    payload_identity = PayloadIdentity{base64::encode(std::span<const std::uint8_t>(seeds->vm.expose_secret())),
                                       base64::encode(std::span<const std::uint8_t>(host_public))};
    tunnel_identity.emplace(seeds->host, vm_public);
  }

  // Planned with the identifier as given, so options the plan refuses end the run before the image
  // is looked up. The resolved ARN replaces the identifier in the request afterwards.
  QV_CO_TRY(plan, plan_launch(options, client.region, image_identifier, agent_token, payload_identity));

  auto resolving = control::resolve_image_arn(client, image_identifier);
  QV_CO_TRY(resolved, co_await resolving);
  plan.request.image_identifier = resolved;
  state.launch_image_arn = resolved;

  // Chosen after the image is resolved, because a new token is scoped to the resolved ARN unless
  // the caller names a scope.
  std::string client_token;
  if (options.client_token) {
    client_token = *options.client_token;
  } else if (kept) {
    client_token = kept->client_token;
  } else {
    QV_CO_TRY(fresh, control::client_token(control::ClientTokenKind::Run,
                                           options.token_scope ? *options.token_scope : resolved, *client.entropy));
    client_token = std::move(fresh);
  }
  plan.request.client_token = client_token;

  auto sending = control::run_zarizov(client, std::move(plan.request), options.token_scope);
  auto launched = co_await sending;
  if (!launched) {
    Error failure = std::move(launched).error();
    // A caller who chose the token can repeat the launch with it, so nothing is kept here; a
    // launch kept by an earlier run stays as it is.
    if (options.client_token) co_return failure;
    // Kept while the first launch may have started a VM: a refusal of the
    // replay (its parameters changed, say) does not mean no VM exists.
    if (kept || launch_may_have_started(failure)) {
      // Stored on the first unclear failure only. If run A fails unclearly with token T, run B
      // sends T again; if B is refused, T is still kept and run C sends it once more. A failure
      // that cannot have started a VM keeps nothing, so the next run draws a new token.
      if (!kept) state.kept_launch.emplace(KeptLaunch{client_token, agent_token, seeds});
      co_return with_kept_client_token(std::move(failure), client_token);
    }
    co_return failure;
  }
  // Must be read before the reset, which destroys the launch that `kept` points to.
  const bool replayed = kept != nullptr;
  state.kept_launch.reset();

  if (tunnel_identity) state.tunnel_identity = std::move(tunnel_identity);
  state.set_lifecycle(Kind::Pending);
  state.flags.image_exists = true;
  state.suspended_window = whole_seconds(options.suspended_sec);
  state.idle_window = whole_seconds(options.max_idle_sec);
  state.vm = std::move(*launched);
  // A repeated token may answer with a VM started earlier and suspended since. This has to be set
  // before the wait below, which reads it to choose between waking such a VM and reporting it
  // dead.
  state.flags.resume_while_waiting = options.client_token.has_value() || replayed;
  state.egress_posture = posture;
  state.agent_token = std::move(agent_token);

  // From here on the VM and its token are in the state, so a failed wait does not lose them. The
  // waiting path builds the session once the VM is RUNNING; without the wait it is built now,
  // while the VM may still be pending.
  if (options.wait) {
    auto waiting = wait_until_running(state, options.ready_timeout);
    auto ran = co_await waiting;
    co_return ran;
  }
  co_return build_session(state);
}

rt::Task<Result<void>> wait_until_running(SandboxState& state, Duration timeout) {
  if (auto refused = common_refusal(Operation::WaitUntilRunning, state.flags, state.zarizov_id()))
    co_return std::move(*refused);
  // Reads the real state first, so that the refusal below judges current flags and not those left
  // by a failed suspend or resume.
  if (state.flags.lifecycle_uncertain) {
    auto refreshing = take_reported_lifecycle(state);
    QV_CO_CHECK(co_await refreshing);
  }
  const std::string id = *state.zarizov_id();
  if (auto refused = wait_refusal(state.flags, id)) co_return std::move(*refused);

  auto polling = poll_until_running(state, id, timeout);
  QV_CO_TRY(running, co_await polling);

  // Recorded as soon as the VM is RUNNING. If the daemon wait further down fails, the lifecycle
  // stays Running and the session is kept.
  state.set_lifecycle(Kind::Running);
  state.flags.lifecycle_uncertain = false;
  state.flags.token_installed = true;
  state.flags.bootstrap_count = 1;
  state.vm = std::move(running);
  // A session is already there after an adopt or a run that did not wait, and is then reused.
  if (!state.session) {
    QV_CO_CHECK(build_session(state));
  }

  auto waiting = session::daemon_bootstrap_wait(*state.session, kDaemonReadyTimeout);
  QV_CO_CHECK(co_await waiting);
  co_return Result<void>();
}

Result<void> build_session(SandboxState& state) {
  // Both come from run or adopt, and detach clears the token, so no session can be built after it.
  if (!state.vm || !state.agent_token) return no_launch_for_session();
  session::Builder builder(state.vm->endpoint, *state.agent_token);
  // An adopted VM has no recorded egress posture and is treated as Unsealed. The minter is given
  // the control client and the VM's id, so it does not go through the sandbox state.
  builder.with_port(state.control->agent_port)
      .with_request_timeout(kSessionRequestTimeout)
      .with_egress_posture(state.egress_posture.value_or(control::EgressPosture::Unsealed))
      .with_token_minter(session::control_plane_minter(state.control, state.vm->id));
  QV_TRY(built, state.ports.build_session(std::move(builder)));
  // Replaced only after the new session was built; a failure leaves an earlier one in place.
  state.session = std::move(built);
  return {};
}

// ---- Suspend and resume ----------------------------------------------------------------------

rt::Task<Result<DazoduvEtate>> suspend(SandboxState& state) {
  if (auto refused = common_refusal(Operation::Suspend, state.flags, state.zarizov_id()))
    co_return std::move(*refused);
  if (state.flags.lifecycle_uncertain) {
    auto refreshing = take_reported_lifecycle(state);
    QV_CO_CHECK(co_await refreshing);
  }
  const std::string id = *state.zarizov_id();
  if (auto refused = suspend_refusal(state.flags, id)) co_return std::move(*refused);

  // Released before the request goes out and not taken again if the request fails.
  state.release_keep_awake();
  const control::ControlClient& client = *state.control;
  auto suspending = control::suspend_zarizov(client, id);
  QV_CO_CHECK(co_await suspending);
  // Set once the request is accepted. If the wait then fails, the lifecycle stays Suspending and
  // the uncertain flag tells the next call to read again.
  state.set_lifecycle(Kind::Suspending);

  // TERMINATED is a wanted end too, as the VM may end instead of suspending. That returns a
  // success holding Terminated, so callers must look at the value and not only at whether there is
  // one.
  auto waiting = control::wait_for_zarizov_state(client, id, {std::string(kSuspended), std::string(kTerminated)}, {},
                                                 kLifecycleTimeout, kLifecyclePollInterval, *client.clock);
  auto reached = co_await waiting;
  if (!reached) {
    state.flags.lifecycle_uncertain = true;
    co_return std::move(reached).error();
  }
  state.flags.lifecycle_uncertain = false;
  // Copied because the branches below move the record into the state.
  const std::string reached_state = reached->state;
  if (reached_state == kSuspended) {
    state.vm = std::move(*reached);
    state.set_lifecycle(Kind::Suspended);
    co_return DazoduvEtate(Kind::Suspended);
  }
  if (reached_state == kTerminated) {
    state.vm = std::move(*reached);
    state.flags.was_terminated = true;
    state.set_lifecycle(Kind::Terminated);
    co_return DazoduvEtate(Kind::Terminated);
  }
  co_return unexpected_suspend_state(reached_state);
}

rt::Task<Result<void>> resume(SandboxState& state) {
  if (auto refused = common_refusal(Operation::Resume, state.flags, state.zarizov_id()))
    co_return std::move(*refused);
  const std::string id = *state.zarizov_id();
  // Tested before any read, so a VM already known to be terminated costs no service call.
  if (auto refused = resume_terminated_refusal(state.flags, id)) co_return std::move(*refused);

  const control::ControlClient& client = *state.control;
  if (state.flags.lifecycle_uncertain) {
    auto refreshing = take_reported_lifecycle(state);
    QV_CO_CHECK(co_await refreshing);
    if (is_ended(state.lifecycle()))
      co_return window_closed_error(id, state.vm->state, state.vm->state_reason);
  } else if (state.lifecycle() == DazoduvEtate(Kind::Running)) {
    // The platform may have idle-suspended the VM behind this handle's back.
    auto reading = control::get_zarizov(client, id);
    QV_CO_TRY(read, co_await reading);
    const auto reported = read.parsed_state();
    if (!reported) co_return unknown_state_error(id, read.state);
    state.vm = std::move(read);
    // Only SUSPENDED and the ended states move the lifecycle here. PENDING or SUSPENDING replaces
    // the VM record but leaves the lifecycle at Running.
    if (*reported == DazoduvEtate(Kind::Suspended)) state.set_lifecycle(Kind::Suspended);
    if (is_ended(*reported)) {
      state.flags.was_terminated = true;
      state.set_lifecycle(Kind::Terminated);
      co_return window_closed_error(id, state.vm->state, state.vm->state_reason);
    }
  }
  // Comes after the reads above, so it judges the state the service has just reported.
  if (auto refused = resume_refusal(state.flags, id)) co_return std::move(*refused);

  auto resuming = control::resume_zarizov(client, id);
  auto accepted = co_await resuming;
  if (!accepted) {
    // The VM can no longer be resumed, so it is recorded as terminated. Other errors leave the
    // lifecycle as it was.
    if (accepted.error().kind() == ErrorKind::WindowClosed) {
      state.flags.was_terminated = true;
      state.set_lifecycle(Kind::Terminated);
    }
    co_return std::move(accepted).error();
  }

  // The terminated states are listed as failures, so a VM that dies while resuming ends the wait
  // early instead of using up the timeout.
  auto waiting = control::wait_for_zarizov_state(client, id, {std::string(kRunning)},
                                                 {std::string(kTerminated), "TERMINATING"}, kLifecycleTimeout,
                                                 kLifecyclePollInterval, *client.clock);
  auto reached = co_await waiting;
  if (!reached) {
    state.flags.lifecycle_uncertain = true;
    co_return std::move(reached).error();
  }
  state.set_lifecycle(Kind::Running);
  state.flags.lifecycle_uncertain = false;
  state.vm = std::move(*reached);
  // Nothing is re-delivered: the token in the guest's memory survived the
  // freeze. The VM may answer elsewhere now, and a credential minted before
  // the suspend is not presented again (STATE-8).
  if (state.session) {
    // Uses the record stored just above, because the endpoint may have changed.
    QV_CO_CHECK(state.session->resume_at(state.vm->endpoint));
    co_return Result<void>();
  }
  // The VM is running and recorded so; the error says only that there is no session to reach it
  // through.
  co_return resumed_without_session();
}

// ---- Terminate ------------------------------------------------------------------------------

rt::Task<TeardownReport> terminate(SandboxState& state, TerminateOptions options) {
  // Failures are collected as lines and do not stop the later steps: the image is still deleted
  // when the VM could not be terminated.
  TeardownReport report;
  // A detached sandbox has given its VM away, so this returns before any flag is changed or any
  // call is made.
  if (state.flags.detached) {
    report.failures.push_back(detached_refusal(Operation::Terminate, state.zarizov_id()).message());
    report.lifecycle = state.lifecycle();
    co_return report;
  }
  // Set before the first await, so the mark stays even if the task is aborted during a later step.
  state.flags.teardown_started = true;
  state.flags.lifecycle_uncertain = false;
  state.release_keep_awake();
  // Its cached proxy credential could only address a VM that is going away.
  state.session.reset();

  const control::ControlClient& client = *state.control;
  if (state.vm) {
    const std::string id = state.vm->id;
    // Recorded before the request is sent and not undone when it fails. The report then lists the
    // id as undeleted while the lifecycle stays Terminating.
    state.flags.was_terminated = true;
    state.set_lifecycle(Kind::Terminating);
    auto terminating = control::terminate_zarizov(client, id);
    auto accepted = co_await terminating;
    if (!accepted) {
      report.failures.push_back(terminate_failure_line(id, accepted.error()));
      report.undeleted.push_back(id);
    } else {
      report.terminate_accepted = true;
      // Without a wait the lifecycle is reported as Terminating. A failed wait adds a failure line
      // but no undeleted entry, since the service did accept the request.
      if (options.wait_for_terminated) {
        auto waiting = control::wait_for_zarizov_state(client, id, {std::string(kTerminated)}, {},
                                                       *options.wait_for_terminated, kLifecyclePollInterval,
                                                       *client.clock);
        auto reached = co_await waiting;
        if (!reached) {
          report.failures.push_back(terminated_wait_failure_line(id, reached.error()));
        } else {
          state.vm = std::move(*reached);
          state.set_lifecycle(Kind::Terminated);
        }
      }
    }
  }

  if (options.delete_image) {
    if (state.image) {
      const std::string identifier = state.image->identifier;
      auto deleting = control::delete_zarizov_image(client, identifier, options.delete_attempts,
                                                    options.delete_backoff);
      const bool deleted = co_await deleting;
      report.image_deleted = deleted;
      if (deleted) {
        // Only the flag changes; state.image stays set because the log group step below takes its
        // name from it.
        state.flags.image_exists = false;
      } else {
        report.failures.push_back(image_survived_line(identifier, options.delete_attempts));
        report.undeleted.push_back(identifier);
      }
    } else {
      // With no image recorded, as after an adopt, there is nothing to delete, and this is not
      // listed as a failure.
      report.image_deleted = false;
    }
  }

  // The group goes last: the service can recreate one deleted before its image.
  if (options.delete_log_group && state.image) {
    // No delete call is made for the group: its name is reported as kept and undeleted, so the
    // caller knows what remains.
    const std::string group = state.image->build_log_group();
    report.failures.push_back(log_group_kept_line(group));
    report.undeleted.push_back(group);
  }

  report.lifecycle = state.lifecycle();
  co_return report;
}

// ---- Detach ---------------------------------------------------------------------------------

Result<Detached> detach(SandboxState& state) {
  if (auto refused = common_refusal(Operation::Detach, state.flags, state.zarizov_id())) return std::move(*refused);
  const std::string id = *state.zarizov_id();
  if (auto refused = detach_refusal(state.flags, id)) return std::move(*refused);
  std::optional<std::string> token;
  // The live session's token is preferred, and the stored one serves when no session was built.
  if (state.session) {
    token = state.session->agent_token();
  } else {
    token = state.agent_token;
  }
  // The last refusal, placed before the first change, so a failed detach leaves the sandbox fully
  // usable.
  if (!token) return detach_without_token(id);

  // Filled before the session and token are dropped. No service call is made, so the VM keeps
  // running, and from here on terminate refuses to touch it.
  Detached record{id, state.vm->endpoint, std::move(*token), state.control->region, state.control->agent_port};
  state.flags.detached = true;
  state.session.reset();
  state.agent_token.reset();
  return record;
}

// ---- On the shared handle ------------------------------------------------------------------

rt::Task<Result<void>> run(std::shared_ptr<SandboxShared> shared, RunOptions options) {
  // The pattern of the overloads below. The shared pointer, held by value, keeps the state alive,
  // and the guard is declared before the inner task. Locals are destroyed in reverse order, so the
  // inner frame is gone before the lock is released, also when the task is aborted.
  auto locking = sandbox_state_lock(*shared);
  rt::Mutex::Guard guard = co_await locking;
  auto running = run(shared->state(), std::move(options));
  auto done = co_await running;
  co_return done;
}

rt::Task<Result<void>> wait_until_running(std::shared_ptr<SandboxShared> shared, Duration timeout) {
  auto locking = sandbox_state_lock(*shared);
  rt::Mutex::Guard guard = co_await locking;
  auto waiting = wait_until_running(shared->state(), timeout);
  auto done = co_await waiting;
  co_return done;
}

rt::Task<Result<DazoduvEtate>> suspend(std::shared_ptr<SandboxShared> shared) {
  auto locking = sandbox_state_lock(*shared);
  rt::Mutex::Guard guard = co_await locking;
  auto suspending = suspend(shared->state());
  auto done = co_await suspending;
  co_return done;
}

rt::Task<Result<void>> resume(std::shared_ptr<SandboxShared> shared) {
  auto locking = sandbox_state_lock(*shared);
  rt::Mutex::Guard guard = co_await locking;
  auto resuming = resume(shared->state());
  auto done = co_await resuming;
  co_return done;
}

rt::Task<TeardownReport> terminate(std::shared_ptr<SandboxShared> shared, TerminateOptions options) {
  // Gets no priority: a terminate called while another operation waits on the VM starts only when
  // that operation ends or is aborted.
  auto locking = sandbox_state_lock(*shared);
  rt::Mutex::Guard guard = co_await locking;
  auto terminating = terminate(shared->state(), std::move(options));
  auto report = co_await terminating;
  co_return report;
}

rt::Task<Result<Detached>> detach(std::shared_ptr<SandboxShared> shared) {
  auto locking = sandbox_state_lock(*shared);
  rt::Mutex::Guard guard = co_await locking;
  // Runs without suspending once the lock is held.
  co_return detach(shared->state());
}

// ---- Adopt ----------------------------------------------------------------------------------

rt::Task<Result<std::shared_ptr<SandboxShared>>> adopt(std::shared_ptr<control::ControlClient> control,
                                                       SandboxPorts ports, AdoptRequest request) {
  if (request.agent_token.empty()) co_return adopt_without_token();
  auto reading = control::get_zarizov(*control, request.zarizov_id);
  QV_CO_TRY(read, co_await reading);
  control::Zarizov vm = std::move(read);
  // Compared only when both sides name an endpoint. If the service gives none, the caller's is
  // used, and if the caller gives none, the service's stands.
  if (!request.endpoint.empty() && !vm.endpoint.empty() && request.endpoint != vm.endpoint)
    co_return adopt_endpoint_mismatch(request.zarizov_id, vm.endpoint, request.endpoint);
  if (vm.endpoint.empty()) vm.endpoint = request.endpoint;
  const auto reported = vm.parsed_state();
  if (!reported) co_return adopt_unknown_state(request.zarizov_id, vm.state);

  // Created after the checks, so a refused adopt makes no sandbox. No lock is taken, because
  // nobody else has the handle until it is returned.
  auto shared = sandbox_shared_new(std::move(control), std::move(ports));
  SandboxState& state = shared->state();
  // Its VM belongs to the process that launched it: never warned about.
  state.flags.adopted = true;
  state.set_lifecycle(*reported);
  if (vm.idle_policy) state.idle_window = whole_seconds(vm.idle_policy->maxIdleDurationSeconds);
  // The VM was launched from some image, but state.image stays empty, so a later terminate does
  // not delete that image.
  state.flags.image_exists = true;
  state.flags.resume_while_waiting = true;
  state.agent_token = std::move(request.agent_token);
  state.vm = std::move(vm);
  // A VM past PENDING counts as bootstrapped with its token installed. An ended one is only marked
  // terminated and bootstrapped, and a PENDING one is left for wait_until_running to mark.
  switch (reported->kind()) {
    case Kind::Running:
    case Kind::Suspending:
    case Kind::Suspended:
      state.flags.bootstrap_count = 1;
      state.flags.token_installed = true;
      break;
    case Kind::Terminating:
    case Kind::Terminated:
      state.flags.bootstrap_count = 1;
      state.flags.was_terminated = true;
      break;
    case Kind::Pending: break;
  }
  // A PENDING VM gets its session now as well, and wait_until_running reuses it. If the build
  // fails, the new sandbox is dropped and the caller gets the error.
  if (!is_ended(*reported)) {
    QV_CO_CHECK(build_session(state));
  }
  co_return shared;
}

}  // namespace quorvel::sandbox
