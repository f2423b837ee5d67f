// The task runtime on a real worker pool: completion, panics, aborts at the
// next suspension point, the async mutex, and blocking from a worker.
#include <gtest/gtest.h>

#include "sanitizers.hpp"
#if QUORVEL_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include "app/runtime/blocking.hpp"
#include "app/runtime/mutex.hpp"
#include "core/shared_runtime.hpp"
#include "edges/runtime/asio_runtime.hpp"
#include "edges/system/runtime_clock.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

rt::Task<int> add_later(int a, int b) {
  auto pause = edges::sleep_for(Duration::from_millis(1));
  co_await pause;
  co_return a + b;
}

rt::Task<int> nested() {
  auto first = add_later(1, 2);
  int x = co_await first;
  auto second = add_later(x, 10);
  int y = co_await second;
  co_return y;
}

rt::Task<int> throws_panic() {
  auto yielding = rt::yield_now();
  co_await yielding;
  throw Panic("broken");
}

struct DropCounter {
  std::atomic<int>* dropped;
  ~DropCounter() { ++*dropped; }
};

rt::Task<int> sleeps_forever(std::atomic<int>* reached, std::atomic<int>* dropped) {
  DropCounter counter{dropped};
  ++*reached;
  auto pause = edges::sleep_for(Duration::from_secs(3600));
  co_await pause;
  co_return 1;
}

TEST(Runtime, RunsNestedTasksToAValue) {
  auto outcome = core::block_on(nested());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome.value(), 13);
}

TEST(Runtime, APanicInATaskIsRethrownToTheWaiter) {
  auto outcome = core::block_on(throws_panic());
  ASSERT_TRUE(outcome.panicked());
  EXPECT_THROW(outcome.take(), Panic);
}

TEST(Runtime, AbortStopsATaskAtItsSuspensionPointAndRunsItsDestructors) {
  std::atomic<int> reached{0}, dropped{0};
  auto handle = rt::spawn(core::shared_runtime(), sleeps_forever(&reached, &dropped));
  while (reached.load() == 0) std::this_thread::sleep_for(1ms);
  handle.abort();
  handle.wait();
  EXPECT_TRUE(handle.take().cancelled());
  EXPECT_EQ(dropped.load(), 1);
}

TEST(Runtime, DroppingAHandleAbortsOnlyWhenAskedTo) {
  std::atomic<int> reached{0}, dropped{0};
  {
    auto aborting = rt::spawn(core::shared_runtime(), sleeps_forever(&reached, &dropped), true);
    while (reached.load() == 0) std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 1000 && dropped.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(dropped.load(), 1);

  std::atomic<int> finished{0};
  {
    auto detached = rt::spawn(core::shared_runtime(),
                              [](std::atomic<int>* f) -> rt::Task<void> {
                                auto pause = edges::sleep_for(Duration::from_millis(20));
                                co_await pause;
                                ++*f;
                              }(&finished),
                              false);
  }
  for (int i = 0; i < 1000 && finished.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished.load(), 1);
}

TEST(Runtime, AbortBeforeTheFirstStepRunsNothing) {
  std::atomic<int> reached{0}, dropped{0};
  edges::AsioRuntime idle(1);
  // Occupy the only worker so the spawned task stays queued.
  std::atomic<bool> release{false};
  idle.post([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  auto handle = rt::spawn(idle, sleeps_forever(&reached, &dropped));
  handle.abort();
  release = true;
  handle.wait();
  EXPECT_TRUE(handle.take().cancelled());
  EXPECT_EQ(reached.load(), 0);
}

TEST(Runtime, MutexGrantsInOrderAndAnAbortedWaiterLeavesTheQueue) {
  // One worker takes the jobs posted from outside in their order: each
  // waiter's first step runs to its place in the lock's queue before the next
  // one starts, and a job posted after the three runs once all are queued.
  edges::AsioRuntime pool(1);
  rt::Mutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());

  std::atomic<int> order{0}, first{0}, second{0};
  auto waiter = [](rt::Mutex& m, std::atomic<int>& order, std::atomic<int>& slot) -> rt::Task<void> {
    auto locking = m.lock();
    auto guard = co_await locking;
    slot = ++order;
  };
  std::atomic<int> aborted_slot{0};
  auto a = rt::spawn(pool, waiter(mutex, order, first));
  auto b = rt::spawn(pool, waiter(mutex, order, aborted_slot));
  auto c = rt::spawn(pool, waiter(mutex, order, second));
  std::promise<void> all_queued;
  pool.post([&] { all_queued.set_value(); });
  all_queued.get_future().wait();
  EXPECT_FALSE(a.ready() || b.ready() || c.ready());
  b.abort();
  b.wait();
  held->release();
  a.wait();
  c.wait();
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 2);
  EXPECT_EQ(aborted_slot.load(), 0);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(Runtime, BlockingFromEveryWorkerAtOnceStillCompletes) {
  // Each worker blocks on another task; stand-ins keep the pool running.
  edges::AsioRuntime pool(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    pool.post([&, i] {
      auto outcome = rt::block_on(pool, add_later(i, 1));
      if (outcome.has_value()) ++done;
    });
  }
  for (int i = 0; i < 2000 && done.load() < 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.load(), 4);
}

#if QUORVEL_TEST_ASAN
using LeaksAllowed = __lsan::ScopedDisabler;
#else
struct LeaksAllowed {};
#endif

// A task parked at a leaf whose waker another task takes and calls.
struct Parked {
  std::mutex mutex;
  rt::Waker waker;
  std::atomic<bool> ready{false};
};

rt::Task<std::thread::id> wait_to_be_woken(Parked* parked) {
  auto leaf = rt::suspend([parked](rt::Waker w) {
    std::lock_guard lock(parked->mutex);
    parked->waker = std::move(w);
    parked->ready = true;
    return rt::CancelHook{};
  });
  co_await leaf;
  co_return std::this_thread::get_id();
}

rt::Task<std::thread::id> wake(Parked* parked) {
  rt::Waker w;
  {
    std::lock_guard lock(parked->mutex);
    w = parked->waker;
  }
  w.wake();
  co_return std::this_thread::get_id();
}

TEST(Scheduler, AWokenTaskResumesOnTheWakingWorkerOnceItIsFree) {
  edges::AsioRuntime pool(4);
  for (int round = 0; round < 20; ++round) {
    Parked parked;
    auto woken = rt::spawn(pool, wait_to_be_woken(&parked));
    while (!parked.ready) std::this_thread::sleep_for(100us);
    auto waker = rt::spawn(pool, wake(&parked));
    waker.wait();
    woken.wait();
    EXPECT_EQ(woken.take().take(), waker.take().take()) << "round " << round;
  }
}

TEST(Scheduler, IdleWorkersStealFromABusyOne) {
  edges::AsioRuntime pool(3);
  constexpr int kJobs = 16;
  std::atomic<int> ran{0};
  std::atomic<bool> busy_done{false};
  std::mutex mutex;
  std::thread::id busy;
  std::vector<std::thread::id> runners;
  pool.post([&] {
    busy = std::this_thread::get_id();
    // Queued on this worker, which then stays busy: only thieves can run them.
    for (int i = 0; i < kJobs; ++i)
      pool.post([&] {
        std::lock_guard lock(mutex);
        runners.push_back(std::this_thread::get_id());
        ++ran;
      });
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (ran.load() < kJobs && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(100us);
    busy_done = true;
  });
  while (!busy_done) std::this_thread::sleep_for(1ms);
  std::lock_guard lock(mutex);
  ASSERT_EQ(runners.size(), static_cast<std::size_t>(kJobs));
  for (auto id : runners) EXPECT_NE(id, busy);
}

TEST(Scheduler, AHandlerThatBlocksLeavesTheIODriverToTheOtherWorkers) {
  // A completion handler blocks on a task that needs a timer: the thread
  // running the I/O driver is the blocked one, so another must take it over.
  edges::AsioRuntime pool(2);
  std::atomic<int> result{0};
  boost::asio::post(pool.io(), [&] {
    auto outcome = rt::block_on(pool, add_later(2, 3));
    result = outcome.has_value() ? outcome.value() : -1;
  });
  for (int i = 0; i < 5000 && result.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(result.load(), 5);
}

TEST(Scheduler, AThreadEndedFromInsideATaskEndsAndThePoolGoesOn) {
  // Python ends a thread that reaches for the interpreter lock while the
  // interpreter shuts down; the task runtime must let that unwinding through
  // instead of catching it and going on in a thread Python thinks is gone.
  edges::AsioRuntime pool(2);
  // The ended task's frames are never freed: its thread is gone.
  std::optional<LeaksAllowed> leaks_allowed(std::in_place);
  auto ending = rt::spawn(pool, []() -> rt::Task<void> {
    auto yielding = rt::yield_now();
    co_await yielding;
    pthread_exit(nullptr);
  }());
  leaks_allowed.reset();
  for (int i = 0; i < 20; ++i) {
    auto outcome = rt::block_on(pool, add_later(i, 1));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome.value(), i + 1);
  }
  ending.detach();
}

TEST(Scheduler, WhatAnEndedThreadHadQueuedRunsOnAStandIn) {
  // The only worker wakes a task (queued in its next slot) and queues another
  // behind it, then its thread ends: both run, and the pool still takes work.
  edges::AsioRuntime pool(1);
  Parked parked;
  auto woken = rt::spawn(pool, wait_to_be_woken(&parked));
  while (!parked.ready) std::this_thread::sleep_for(100us);
  std::atomic<bool> queued_ran{false};
  std::optional<LeaksAllowed> leaks_allowed(std::in_place);
  auto ending = rt::spawn(pool, [](Parked* parked, edges::AsioRuntime* pool, std::atomic<bool>* ran) -> rt::Task<void> {
    auto yielding = rt::yield_now();
    co_await yielding;
    pool->post([ran] { *ran = true; });
    auto waking = wake(parked);
    co_await waking;
    pthread_exit(nullptr);
  }(&parked, &pool, &queued_ran));
  leaks_allowed.reset();
  woken.wait();
  EXPECT_TRUE(woken.take().has_value());
  auto later = rt::block_on(pool, add_later(2, 3));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later.value(), 5);
  EXPECT_TRUE(queued_ran.load());
  ending.detach();
}

TEST(Runtime, WorkerThreadsAreNamed) {
  auto name = core::block_on([]() -> rt::Task<std::string> {
    auto yielding = rt::yield_now();
    co_await yielding;
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    co_return std::string(buf);
  }());
  EXPECT_EQ(name.take(), "quorvel-py");
}


// At exit the runtime parks before the TLS library tears itself down: the
// park returns only once the jobs under way have returned (what one frees
// last, such as a TLS context, must go while the library stands), and a job
// in a blocking call, not waited for, does not go on once the call returns.
TEST(Runtime, ParkingForExitWaitsForJobsUnderWayAndStopsBlockedOnes) {
  struct State {
    std::atomic<bool> running{false}, release_running{false}, running_done{false};
    std::atomic<bool> blocked{false}, release_blocked{false}, went_on{false};
  };
  // A parked pool's threads never end, so the pool and what its parked jobs
  // hold are never freed.
  std::optional<LeaksAllowed> leaks_allowed(std::in_place);
  auto* pool = new edges::AsioRuntime(2);
  auto* st = new State;
  pool->post([st] {
    st->running = true;
    st->running.notify_all();
    st->release_running.wait(false);
    st->running_done = true;
  });
  auto blocking = rt::spawn(*pool, [](State* st) -> rt::Task<void> {
    auto job = rt::run_blocking_job<int>([st] {
      st->blocked = true;
      st->blocked.notify_all();
      st->release_blocked.wait(false);
      return 0;
    });
    co_await job;
    st->went_on = true;
  }(st));
  leaks_allowed.reset();
  st->running.wait(false);
  st->blocked.wait(false);

  auto parking = std::async(std::launch::async, [pool, st] {
    pool->park_for_exit();
    return st->running_done.load();
  });
  // Longer than a loaded machine's scheduling delays: the park must still be
  // waiting for the running job (a park that gave up on it would be ready).
  EXPECT_EQ(parking.wait_for(1500ms), std::future_status::timeout);
  st->release_running = true;
  st->release_running.notify_all();
  EXPECT_TRUE(parking.get());  // the park returned after the job had

  st->release_blocked = true;
  st->release_blocked.notify_all();
  std::this_thread::sleep_for(300ms);  // time for a job that went on to show it
  EXPECT_FALSE(st->went_on.load());
  blocking.detach();
}

}  // namespace
}  // namespace quorvel
