// Port: time and timers.
#pragma once

#include <string>

#include "app/runtime/task.hpp"
#include "domain/civil_time.hpp"
#include "domain/duration.hpp"
#include "domain/result.hpp"

namespace quorvel {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::string debug() const = 0;
  // Time since the clock's base instant, on the monotonic clock.
  virtual Duration elapsed() const = 0;
  // Completes once `d` has passed; awaited inside the runtime.
  virtual rt::Task<void> sleep(Duration d) = 0;
  // Wall-clock time since the UNIX epoch; zero for a clock set before it.
  virtual UnixTime unix_now() const = 0;
  // The current civil UTC date-time, from unix_now()'s seconds.
  Result<CivilDateTime> utc_now() const { return civil_from_unix(unix_now().secs); }
  // The date part of utc_now(); 1970-01-01 when that fails.
  CivilDate today_utc() const {
    auto now = utc_now();
    return now ? now->date : CivilDate{};
  }
};

}  // namespace quorvel
