/*
 * Wakes waiting tasks when a flag goes up, and lets one task wait on several flags at once.
 * any_raised registers a single shared waiter with each signal, and add refuses it once that
 * signal is raised, so a raise just before the wait isn't missed.
 */
#include "app/runtime/signal.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::rt {

bool Signal::raise() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    if (raised_) return false;
    raised_ = true;
    woken.swap(waiters_);
  }
  // Woken after the lock is released, so a resumed task can use this signal without deadlocking.
  for (const auto& waiter : woken) waiter->waker.wake();
  return true;
}

bool Signal::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

bool Signal::add(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (raised_) return false;
  waiters_.push_back(waiter);
  return true;
}

void Signal::remove(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
}

Task<void> any_raised(std::vector<std::shared_ptr<Signal>> signals) {
  std::erase(signals, nullptr);
  auto waiter = std::make_shared<Signal::Waiter>();
  auto leave_all = [signals, waiter] {
    for (const auto& signal : signals) signal->remove(waiter);
  };
  auto leaf = suspend([&signals, waiter, leave_all](Waker w) -> CancelHook {
    waiter->waker = std::move(w);
    for (const auto& signal : signals) {
      if (!signal->add(waiter)) {
        waiter->waker.wake();
        break;
      }
    }
    return leave_all;
  });
  co_await leaf;
  // Signals that were not raised still list the waiter; where it's already gone, remove does
  // nothing.
  leave_all();
}

}  // namespace quorvel::rt
