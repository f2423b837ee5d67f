// The Asio-backed executor. Internal to the edges: include it only from .cpp
// files that need the io_context (timers, sockets).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/runtime/task.hpp"

namespace quorvel::edges {

// A pool of worker threads, all named "quorvel-py", around one io_context.
// Every thread it starts, stand-ins included, is joined by its destructor.
class AsioRuntime final : public rt::Executor {
 public:
  explicit AsioRuntime(unsigned workers);
  ~AsioRuntime() override;

  void post(rt::UniqueFunction<void()> job) override;
  void enter_blocking() override;
  void leave_blocking() override;

  // Stops running jobs for good, for a runtime that is never destroyed: the
  // process is exiting and the libraries its jobs use are being torn down.
  // Waits a short while for the jobs under way to return.
  void park_for_exit();

  boost::asio::io_context& io() { return io_; }
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  struct StandIn;

 private:
  void run_worker();
  void run_stand_in(StandIn& self);
  void join_stand_ins();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::mutex stand_ins_mutex_;
  std::vector<std::unique_ptr<StandIn>> stand_ins_;
  std::atomic<int> running_{0};  // threads inside a job, not counting those blocked in one
};

// The runtime of the task running on this thread; a Panic when there is none.
AsioRuntime& current_asio_runtime();

// Parks `runtime` when the process exits, before the TLS library cleans up.
void park_at_exit(AsioRuntime& runtime);

}  // namespace quorvel::edges
