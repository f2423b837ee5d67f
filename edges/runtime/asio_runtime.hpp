// The Asio-backed executor. Internal to the edges: the .cpp files that use
// its io_context (timers, sockets) include Asio's themselves.
#pragma once

#include <memory>

#include "app/runtime/task.hpp"
#include "edges/net/asio_forward.hpp"

namespace quorvel::edges {

// A work-stealing pool of worker threads, all named "quorvel-py", around one
// io_context that serves as the pool's I/O and timer driver.
//
// Each worker owns a place: a run queue and a "next" slot. A task woken on a
// worker (by a job or an I/O completion running there) goes into that
// worker's next slot and runs as soon as the current job returns; the task it
// displaces moves to the run queue. Jobs posted from outside the pool go to a
// shared injection queue. A worker out of work polls the I/O driver, takes
// from the injection queue and steals half of another worker's run queue;
// then it sleeps, the first sleeper waiting in the I/O driver itself; the
// others leave the driver alone while it waits there.
// A sleeping worker is woken only when the injection queue gains work, or a
// run queue a backlog its worker will not soon take itself (several jobs, or
// jobs that have waited), and only one at a time: a woken worker that finds
// more work than it takes wakes the next.
//
// A worker that blocks (a blocking call made from a job) hands its place to a
// spare thread for the duration and becomes a spare itself once its job
// returns; a worker whose thread is ended from inside a job hands its place on
// the same way. Every thread the pool starts is joined by its destructor.
class AsioRuntime final : public rt::Executor {
 public:
  explicit AsioRuntime(unsigned workers);
  ~AsioRuntime() override;
  AsioRuntime(const AsioRuntime&) = delete;
  AsioRuntime& operator=(const AsioRuntime&) = delete;

  void post(rt::UniqueFunction<void()> job) override;
  void post_woken(rt::UniqueFunction<void()> job) override;
  void enter_blocking() override;
  void leave_blocking() override;

  // Stops running jobs for good, for a runtime that is never destroyed: the
  // process is exiting and the libraries its jobs use are being torn down.
  // Waits for the jobs under way to return; a job in a blocking call is not
  // waited for, and its thread stops when the call returns. The threads stay,
  // idle, until the process ends: none runs its thread-exit cleanup while
  // the libraries tear down.
  void park_for_exit();

  boost::asio::io_context& io();
  unsigned workers() const;

  struct Pool;

 private:
  std::unique_ptr<Pool> pool_;
};

// The runtime of the task running on this thread; a Panic when there is none.
AsioRuntime& current_asio_runtime();

// Parks `runtime` when the process exits, before the TLS library cleans up.
void park_at_exit(AsioRuntime& runtime);

}  // namespace quorvel::edges
