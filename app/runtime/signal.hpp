// A flag raised once, from any thread, that tasks wait for: a stop request,
// or the news that a VM no longer runs.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "app/runtime/task.hpp"

namespace quorvel::rt {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the flag and wakes every waiter; true only for the call that raised it.
  bool raise();
  bool raised() const;

 private:
  friend Task<void> any_raised(std::vector<std::shared_ptr<Signal>> signals);
  struct Waiter {
    Waker waker;
  };
  // Registers `waiter` unless the flag is up; false when it is.
  bool add(const std::shared_ptr<Waiter>& waiter);
  void remove(const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;
  bool raised_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Ends once any of the signals is raised (at once when one already is). Null
// entries are skipped; aborting the wait leaves no trace in the signals.
Task<void> any_raised(std::vector<std::shared_ptr<Signal>> signals);

}  // namespace quorvel::rt
