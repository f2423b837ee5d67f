// A keep-awake loop started on a session held through a sandbox.
#include <utility>

#include "app/sandbox/state.hpp"
#include "app/session/held.hpp"

namespace quorvel::sandbox {

// The lock covers only the check and the copying of what the loop needs; the guard ends with this
// coroutine, so the returned hold is used without it.
rt::Task<Result<session::KeepAwakeHold>> sandbox_keep_awake_hold(std::shared_ptr<SandboxShared> shared) {
  auto locking = sandbox_state_lock(*shared);
  rt::Mutex::Guard guard = co_await locking;
  const SandboxState& state = shared->state();
  // A session alone is not enough: one held while the lifecycle is Suspended is refused too.
  if (!state.session || state.lifecycle() != DazoduvEtate(DazoduvEtate::Kind::Running)) {
    co_return Error(ErrorKind::Precondition, "this sandbox holds no running session to keep awake");
  }
  std::shared_ptr<LifecycleChannel> lifecycle = state.lifecycle_channel;
  // The check captures the channel, not the sandbox, so it reads the current lifecycle without the
  // sandbox lock.
  session::SandboxWatch watch{
      [lifecycle] { return lifecycle->latest().lifecycle == DazoduvEtate(DazoduvEtate::Kind::Running); },
      state.keep_awake_release,
  };
  co_return session::KeepAwakeHold{*state.session, state.idle_window, std::move(watch)};
}

}  // namespace quorvel::sandbox
