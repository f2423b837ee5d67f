// The Asio-backed executor. Internal to the edges: include it only from .cpp
// files that need the io_context (timers, sockets).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "app/runtime/task.hpp"

namespace quorvel::edges {

// A pool of worker threads, all named "quorvel-py", around one io_context.
class AsioRuntime final : public rt::Executor {
 public:
  explicit AsioRuntime(unsigned workers);
  ~AsioRuntime() override;

  void post(rt::UniqueFunction<void()> job) override;
  void enter_blocking() override;
  void leave_blocking() override;

  boost::asio::io_context& io() { return io_; }
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void run_worker();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The runtime of the task running on this thread; a Panic when there is none.
AsioRuntime& current_asio_runtime();

}  // namespace quorvel::edges
