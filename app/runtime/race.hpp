// Waiting for the first of two spawned tasks to end, and racing an
// operation against a timer with it: whichever ends first decides.
#pragma once

#include <optional>
#include <utility>

#include "app/runtime/task.hpp"

namespace quorvel::rt {

// Ends once either task has (at once when one already has); neither is
// touched otherwise. Either may be joined afterwards.
template <class A, class B>
Task<void> either_ended(JoinHandle<A>& a, JoinHandle<B>& b) {
  if (a.ready() || b.ready()) co_return;
  auto leaf = suspend([&a, &b](Waker waker) {
    a.on_ready([waker] { waker.wake(); });
    b.on_ready([waker] { waker.wake(); });
    return CancelHook{};
  });
  co_await leaf;
}

// Runs `work` and `timer` side by side as tasks of the calling task's
// executor. When `work` ends first its value is the result (its panic is
// rethrown); when `timer` ends first `work` is aborted at its next suspension
// point and the result is empty. Both tasks are separate roots, so they must
// own what they use: build them from coroutines that take their inputs by
// value. Aborting the caller aborts both.
template <class T>
Task<std::optional<ValueOf<T>>> race_timer(Task<T> work, Task<void> timer) {
  Executor* executor = current_executor();
  if (executor == nullptr) throw Panic("race_timer needs a runtime: no executor runs on this thread");
  JoinHandle<T> worker = spawn(*executor, std::move(work), /*abort_on_drop=*/true);
  JoinHandle<void> clock = spawn(*executor, std::move(timer), /*abort_on_drop=*/true);
  auto either = either_ended(worker, clock);
  co_await either;
  if (worker.ready()) {
    Outcome<T> outcome = worker.take();
    co_return outcome.take();
  }
  co_return std::nullopt;
}

}  // namespace quorvel::rt
