// What a running listener loop (tunnel or port forward) shares with its
// handle: the stop and cut signals, the done flag and the report slot.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/task.hpp"
#include "domain/duration.hpp"

namespace quorvel::edges {

class ServeSignals {
 public:
  virtual ~ServeSignals() = default;

  // Stop accepting; cut what is still open. Each fires once.
  void fire_stop();
  void fire_cut();
  bool stop_fired() const { return stop_.load(); }
  bool cut_fired() const { return cut_.load(); }
  bool done() const { return done_.load(); }

  // Calls `callback` once the loop has published its report (at once when it has).
  void on_done(std::function<void()> callback);

  // The bound address, "host:port".
  const std::string& address() const { return address_; }

 protected:
  explicit ServeSignals(std::string address) : address_(std::move(address)) {}
  // Wakes the loop to look at the signals.
  virtual void wake_loop() = 0;
  // Sets the done flag under the slot's mutex and wakes the waiters.
  void finish(std::function<void()> store);
  std::mutex mutex_;

 private:
  std::string address_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> done_{false};
  std::vector<std::function<void()>> waiters_;
};

// The signals with the slot of the loop's final report.
template <class Report>
class ServeSlot : public ServeSignals {
 public:
  // A copy of the published report (meaningful once done()).
  Report copy() {
    std::lock_guard lock(mutex_);
    return report_;
  }

 protected:
  using ServeSignals::ServeSignals;
  void publish(Report report) {
    finish([&] { report_ = std::move(report); });
  }

 private:
  Report report_;
};

// Fires the stop signal and waits for the loop to finish; with a timeout,
// fires the cut signal when it runs out first and then waits on.
rt::Task<void> stop_and_wait(std::shared_ptr<ServeSignals> signals, std::optional<Duration> timeout);

// What the Python object of a running loop (Tunnel, PortForward) holds.
// Dropping the last reference stops the loop and cuts its open connections;
// nothing waits for that.
template <class Report>
class ServeHandle {
 public:
  explicit ServeHandle(std::shared_ptr<ServeSlot<Report>> state) : state_(std::move(state)) {}
  ~ServeHandle() {
    state_->fire_stop();
    state_->fire_cut();
  }
  ServeHandle(const ServeHandle&) = delete;
  ServeHandle& operator=(const ServeHandle&) = delete;

  // The bound address, "host:port".
  std::string local_address() const { return state_->address(); }
  // True until the loop has finished (also while it drains open connections).
  bool running() const { return !state_->done(); }
  // Stops accepting and waits for the open connections; with a timeout, the
  // ones still open when it runs out are cut. Stopping again returns the same
  // report.
  rt::Task<Report> stop(std::optional<Duration> timeout) {
    auto state = state_;
    auto stopping = stop_and_wait(state, timeout);
    co_await stopping;
    co_return state->copy();
  }

 private:
  std::shared_ptr<ServeSlot<Report>> state_;
};

}  // namespace quorvel::edges
