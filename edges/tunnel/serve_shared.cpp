/*
 * Passes signals between a running loop and those who stop it. Atomic flags plus wake_loop() carry
 * stop and cut to the loop, and a mutex-guarded callback list carries its end back.
 * stop_and_wait() joins the two: it fires stop, waits, and fires cut only if the timeout passes
 * first.
 */
#include "edges/tunnel/serve_shared.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "edges/runtime/asio_runtime.hpp"

namespace quorvel::edges {

void ServeSignals::fire_stop() {
  if (!stop_.exchange(true)) wake_loop();
}

void ServeSignals::fire_cut() {
  if (!cut_.exchange(true)) wake_loop();
}

void ServeSignals::on_done(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    // Tested under the mutex that finish() holds while setting the flag, so a callback is either
    // queued before the swap or run below, never lost.
    if (!done_.load()) {
      waiters_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void ServeSignals::finish(std::function<void()> store) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    store();
    done_.store(true);
    wake.swap(waiters_);
  }
  // Called without the mutex, so a waiter may take it again, as ServeSlot::copy() does.
  for (auto& w : wake) w();
}

rt::Task<void> stop_and_wait(std::shared_ptr<ServeSignals> signals, std::optional<Duration> timeout) {
  namespace asio = boost::asio;
  signals->fire_stop();
  constexpr std::uint64_t kCentury = 100ULL * 365 * 86400;
  if (timeout && timeout->secs < kCentury && !signals->done()) {
    auto timer = std::make_shared<asio::steady_timer>(current_asio_runtime().io());
    timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout->to_chrono()));
    auto waiting = rt::suspend([signals, timer](rt::Waker waker) {
      signals->on_done([waker] { waker.wake(); });
      timer->async_wait([waker](const boost::system::error_code&) { waker.wake(); });
      return rt::CancelHook([timer] { timer->cancel(); });
    });
    co_await waiting;
    timer->cancel();
    if (!signals->done()) signals->fire_cut();
  }
  if (!signals->done()) {
    auto waiting = rt::suspend([signals](rt::Waker waker) {
      signals->on_done([waker] { waker.wake(); });
      return rt::CancelHook{};
    });
    co_await waiting;
  }
}

}  // namespace quorvel::edges
