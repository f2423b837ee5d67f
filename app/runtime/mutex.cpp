/*
 * Passes the lock straight from the releasing task to the oldest waiter: `locked_` stays true
 * across the hand-over, so a try_lock can't slip in between. `state_mutex_` guards the flag and
 * the queue, and is never held while a task is suspended.
 */
#include "app/runtime/mutex.hpp"

#include <algorithm>

namespace quorvel::rt {

void Mutex::Guard::release() {
  if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard lock(state_mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

Task<Mutex::Guard> Mutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  auto waiter = std::make_shared<Waiter>();
  auto leaf = suspend([this, waiter](Waker w) -> CancelHook {
    {
      std::lock_guard lock(state_mutex_);
      // The holder may have unlocked since try_lock failed; queuing regardless could leave this
      // waiter with nobody to wake it.
      if (!locked_) {
        locked_ = true;
        waiter->granted = true;
        w.wake();
      } else {
        waiter->waker = std::move(w);
        waiters_.push_back(waiter);
      }
    }
    // Aborted before resuming: leave the queue, or pass on a lock just granted.
    return [this, waiter] {
      bool pass_on = false;
      {
        std::lock_guard lock(state_mutex_);
        if (waiter->granted) {
          waiter->granted = false;
          pass_on = true;
        } else {
          waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
        }
      }
      if (pass_on) unlock();
    };
  });
  co_await leaf;
  // `locked_` was already set on this task's behalf, so the guard only adopts the lock.
  co_return Guard(this);
}

void Mutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(state_mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;  // the lock passes directly; locked_ stays true
  }
  next->waker.wake();
}

}  // namespace quorvel::rt
