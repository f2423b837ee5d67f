/*
 * Resolution happens in two steps: the Held value is copied under the session lock, then the copy
 * is resolved with that lock released, so a slow sandbox lookup does not hold up others using the
 * same object. The copy answers at once from its own session or calls the resolver it was built
 * with.
 */
#include "app/session/held.hpp"

namespace quorvel::session {
namespace {

rt::Task<Result<Session>> ready(Session session) { co_return session; }
rt::Task<Result<KeepAwakeHold>> ready_hold(KeepAwakeHold hold) { co_return hold; }

// The guard is a local of this coroutine, so the lock is free again once the caller has its copy.
rt::Task<Held> copy_held(HeldSession holder) {
  auto locking = holder.lock().lock();
  rt::Mutex::Guard guard = co_await locking;
  co_return holder.held();
}

}  // namespace

rt::Task<Result<Session>> Held::session() const {
  if (own_) return ready(*own_);
  return through_();
}

rt::Task<Result<KeepAwakeHold>> Held::keep_awake_hold() const {
  if (own_) return ready_hold(KeepAwakeHold{*own_, std::nullopt, std::nullopt});
  return keep_awake_();
}

rt::Task<Result<KeepAwakeHold>> resolve_keep_awake(HeldSession holder) {
  auto copying = copy_held(holder);
  Held held = co_await copying;
  auto resolving = held.keep_awake_hold();
  auto resolved = co_await resolving;
  co_return resolved;
}

rt::Task<Result<Session>> resolve(HeldSession holder) {
  auto copying = copy_held(holder);
  Held held = co_await copying;
  auto resolving = held.session();
  auto resolved = co_await resolving;
  co_return resolved;
}

}  // namespace quorvel::session
