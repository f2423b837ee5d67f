// The clock of the shared runtime: monotonic time, timers and the wall clock.
#pragma once

#include <chrono>

#include "app/ports/clock.hpp"

namespace quorvel::edges {

class RuntimeClock final : public Clock {
 public:
  RuntimeClock() : base_(std::chrono::steady_clock::now()) {}
  std::string debug() const override;
  Duration elapsed() const override;
  rt::Task<void> sleep(Duration d) override;
  UnixTime unix_now() const override;

 private:
  std::chrono::steady_clock::time_point base_;
};

// Sleeps on the timers of the runtime that drives the calling task.
rt::Task<void> sleep_for(Duration d);

// Wall-clock time since the UNIX epoch (zero before it).
UnixTime system_unix_now();

}  // namespace quorvel::edges
