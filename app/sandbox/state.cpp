/*
 * Holds one sandbox's state behind an awaitable lock, plus a lifecycle channel with its own mutex
 * that can be read without that lock. Lifecycle changes go through set_lifecycle, which updates
 * the flags and then publishes to the channel. Session readers take the lock and leave with a copy
 * or a refusal.
 */
#include "app/sandbox/state.hpp"

#include <utility>

namespace quorvel::sandbox {

// ---- LifecycleChannel ----------------------------------------------------------------

void LifecycleChannel::publish(DazoduvEtate lifecycle) {
  std::lock_guard lock(mutex_);
  latest_.lifecycle = lifecycle;
  // Counts publications, not changes: publishing Running twice advances the version by 2.
  ++latest_.version;
}

LifecycleChannel::Seen LifecycleChannel::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

// ---- SandboxState ----------------------------------------------------------------------

SandboxState::SandboxState(std::shared_ptr<control::ControlClient> control_client, SandboxPorts sandbox_ports)
    : control(std::move(control_client)),
      ports(std::move(sandbox_ports)),
      lifecycle_channel(std::make_shared<LifecycleChannel>(DazoduvEtate::Kind::Pending)),
      keep_awake_release(std::make_shared<rt::Signal>()) {}

SandboxState::~SandboxState() {
  if (!ports.warn) return;
  if (auto warning = abandoned_warning(flags, zarizov_id())) ports.warn(*warning);
}

// Writing flags.lifecycle directly would leave channel readers, such as a keep-awake watch, on the
// old state.
void SandboxState::set_lifecycle(DazoduvEtate lifecycle) {
  flags.lifecycle = lifecycle;
  lifecycle_channel->publish(lifecycle);
}

void SandboxState::release_keep_awake() {
  // The fresh signal is in place before the old one is raised, so existing holds are released
  // while later ones start with an unraised signal.
  std::exchange(keep_awake_release, std::make_shared<rt::Signal>())->raise();
}

std::optional<std::string> SandboxState::zarizov_id() const {
  if (!vm) return std::nullopt;
  return vm->id;
}

Result<session::Session> SandboxState::session_or_refusal() const {
  if (!session) return no_session_refusal(flags.lifecycle);
  return *session;
}

// ---- The shared block ----------------------------------------------------------------

std::shared_ptr<SandboxShared> sandbox_shared_new(std::shared_ptr<control::ControlClient> control,
                                                  SandboxPorts ports) {
  return std::make_shared<SandboxShared>(std::move(control), std::move(ports));
}

// Ownership of the lock passes to the caller with the guard. The block is taken by reference, so
// the caller must keep it alive meanwhile.
rt::Task<rt::Mutex::Guard> sandbox_state_lock(SandboxShared& shared) {
  auto locking = shared.lock().lock();
  auto guard = co_await locking;
  co_return guard;
}

// The handle is taken by value, keeping the block alive while waiting for the lock.
rt::Task<Result<session::Session>> sandbox_session(std::shared_ptr<SandboxShared> shared) {
  auto locking = sandbox_state_lock(*shared);
  rt::Mutex::Guard guard = co_await locking;
  co_return shared->state().session_or_refusal();
}

}  // namespace quorvel::sandbox
