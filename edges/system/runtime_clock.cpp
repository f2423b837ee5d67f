/*
 * Tells the time since the clock was made and the wall-clock time, and suspends tasks on the
 * runtime's timers. Elapsed time comes from the steady clock, so setting the system time does not
 * move it.
 */
#include "edges/system/runtime_clock.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "edges/runtime/asio_runtime.hpp"

namespace quorvel::edges {

std::string RuntimeClock::debug() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base_.time_since_epoch()).count();
  return "RuntimeClock { base: Instant(" + std::to_string(ns) + "ns) }";
}

Duration RuntimeClock::elapsed() const {
  return Duration::from_chrono(std::chrono::steady_clock::now() - base_);
}

rt::Task<void> RuntimeClock::sleep(Duration d) { return sleep_for(d); }

UnixTime RuntimeClock::unix_now() const { return system_unix_now(); }

UnixTime system_unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A negative count would turn into a huge number of seconds in the unsigned cast below.
  if (ns <= 0) return {};
  return UnixTime{static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

rt::Task<void> sleep_for(Duration d) {
  auto& runtime = current_asio_runtime();
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime.io());
  // Anything past a century is as good as forever, and keeps the deadline in range.
  constexpr std::uint64_t kCentury = 100ULL * 365 * 86400;
  if (d.secs > kCentury) d = Duration::from_secs(kCentury);
  timer->expires_after(std::chrono::duration_cast<boost::asio::steady_timer::duration>(d.to_chrono()));
  // Both callbacks share the timer, so it outlives whichever of them goes first. The wait's
  // handler ignores the error code: a cancelled wait wakes the task as an expired one does.
  auto leaf = rt::suspend([timer](rt::Waker w) {
    timer->async_wait([w](const boost::system::error_code&) { w.wake(); });
    return rt::CancelHook([timer] { timer->cancel(); });
  });
  co_await leaf;
}

}  // namespace quorvel::edges
