#include "edges/runtime/asio_runtime.hpp"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "domain/panic.hpp"

namespace quorvel::edges {
namespace {

using Job = rt::UniqueFunction<void()>;

constexpr const char* kThreadName = "quorvel-py";
// A pair of tasks waking each other would keep the next slot busy for good:
// after this many next-slot jobs in a row the run queue gets a turn.
constexpr unsigned kNextSlotRunsInARow = 3;
// Every so many jobs a busy worker looks at the injection queue and the I/O
// driver before its own run queue, so neither waits on a long local backlog.
constexpr unsigned kFairnessInterval = 61;
// Jobs a worker queues for itself wake a thief only once they have waited
// this long, or at once when there are this many or one job (or one poll of
// the I/O driver) queued this many: a task that spawns a few others and
// suspends runs them sooner itself than a woken thread would.
constexpr auto kBacklogWait = std::chrono::microseconds(50);
constexpr std::size_t kBacklogAtOnce = 4;

void name_this_thread() { pthread_setname_np(pthread_self(), kThreadName); }

// A worker's place: its run queue and next slot. The thread holding the
// place is the only one to touch `next`; thieves take from `queue`.
struct Place {
  std::mutex mutex;
  std::deque<Job> queue;
  std::atomic<std::size_t> queued{0};
  Job next;
  // When the queue last became non-empty, as far as its holder knows.
  std::chrono::steady_clock::time_point waiting_since;
  std::size_t pushed = 0;  // queued by the current job or poll
  unsigned next_runs = 0;
  unsigned ticks = 0;
  unsigned seed = 0;
};

}  // namespace

struct AsioRuntime::Pool {
  struct Thread {
    Pool* pool;
    Place* place;
    Place* handed = nullptr;  // set when a spare is given a place (under sleep_mutex)
    bool blocking = false;    // between enter_blocking and leave_blocking
  };

  Pool(AsioRuntime& owner, unsigned workers) : owner(owner), work(boost::asio::make_work_guard(io)) {
    for (unsigned i = 0; i < workers; ++i) {
      places.push_back(std::make_unique<Place>());
      places.back()->seed = i * 2654435761u + 1;
    }
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw Panic("the runtime could not make its wakeup descriptor");
    nudges.emplace(io, fd);
  }

  AsioRuntime& owner;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::vector<std::unique_ptr<Place>> places;

  std::mutex inject_mutex;
  std::deque<Job> injected;
  std::atomic<std::size_t> injected_count{0};

  // Sleeping and lending. `sleepers` counts the workers about to sleep or
  // asleep, the one waiting in the I/O driver included; the rest is guarded
  // by `sleep_mutex`.
  std::atomic<int> sleepers{0};
  std::mutex sleep_mutex;
  std::condition_variable sleep_cv;
  std::condition_variable spare_cv;
  int cv_waiters = 0;
  int wakeups = 0;  // notified sleepers not yet awake
  // The sleeper waiting in the I/O driver. Workers poll the driver only while
  // none waits there: what a poll's handlers post would wake it for nothing.
  Thread* driver_sleeper = nullptr;
  std::atomic<bool> driver_sleeping{false};  // driver_sleeper != nullptr, for the pollers
  // A nudge is on its way to the sleeper in the I/O driver, not yet up. A
  // nudge that arrives after it is up wakes no one: whoever runs the driver
  // next takes it.
  bool driver_nudged = false;
  std::vector<Thread*> spares;

  // Nudges wake the sleeper in the I/O driver: a counter written with no lock
  // held, so that the sleeper, often woken on the writer's CPU and running
  // before it, does not wait there for a lock the writer holds. The sleeper
  // sets up the wait for it (`nudge_armed`, under `sleep_mutex`).
  std::optional<boost::asio::posix::stream_descriptor> nudges;
  bool nudge_armed = false;
  void arm_nudge();
  void nudge();

  std::mutex threads_mutex;
  std::vector<std::thread> threads;

  std::atomic<bool> stopping{false};
  std::atomic<bool> parked{false};
  std::atomic<int> active{0};  // threads running jobs, not counting those asleep or blocked
  // A thread stops counting in `active`; once parked, the wait at exit hears of it.
  void leave_active() {
    active.fetch_sub(1, std::memory_order_seq_cst);
    if (parked.load(std::memory_order_seq_cst)) active.notify_all();
  }

  bool done() const { return stopping.load(std::memory_order_acquire) || parked.load(std::memory_order_acquire); }

  void start_thread(Place* place);
  void run_thread(Place* place);
  Job find_work(Thread& self);
  Job pop_local(Place& place);
  Job take_injected();
  Job steal(Place& place);
  void poll_io();
  void push_local(Place& place, Job job);
  void inject(Job job);
  bool has_work();
  static bool backlog_waited(const Place& place);
  void notify_one_sleeper();
  void let_driver_go_to_block(Thread& self);
  void sleep(Thread& self);
  bool wait_for_place(Thread& self);
  void lend_place(Thread& self);
  void join_all();
  [[noreturn]] void park_thread(Thread& self);
};

namespace {

thread_local AsioRuntime::Pool::Thread* t_thread = nullptr;

void run_job(Job& job) {
  try {
    job();
  } catch (...) {
    // A job let an exception escape; the worker carries on with the next one,
    // unless the thread is being ended (see rt::hold_current_exception).
    rt::hold_current_exception();
  }
}

}  // namespace

void AsioRuntime::Pool::start_thread(Place* place) {
  std::lock_guard lock(threads_mutex);
  active.fetch_add(1, std::memory_order_acq_rel);
  threads.emplace_back([this, place] { run_thread(place); });
}

void AsioRuntime::Pool::run_thread(Place* place) {
  name_this_thread();
  rt::WorkerScope scope(&owner);
  Thread self{this, place};
  t_thread = &self;
  // Also when the thread is ended from inside a job (pthread_exit): its place,
  // next slot and run queue included, goes to a stand-in so that no job is
  // left where no thread will look and the pool keeps its size.
  struct Leaving {
    Pool& pool;
    Thread& self;
    ~Leaving() {
      try {
        if (self.place != nullptr && !pool.done()) pool.lend_place(self);
      } catch (...) {
        // No thread could be started: the pool goes on with one worker less.
      }
      t_thread = nullptr;
      // The thread's TLS library state goes now, while the wait at exit still
      // counts this thread: freed as the thread ends, it could be freed a
      // second time by the library's own exit handler running meanwhile.
      OPENSSL_thread_stop();
      if (!self.blocking) pool.leave_active();
    }
  } leaving{*this, self};
  // A worker woken for work passes the wakeup on when it finds more than it
  // takes: wakeups are handed out one at a time, and a push seeing one on its
  // way wakes no one else.
  bool woken = false;
  while (!done()) {
    if (self.place == nullptr) {
      if (!wait_for_place(self)) break;
      woken = true;
      continue;
    }
    if (Job job = find_work(self)) {
      if (std::exchange(woken, false) && has_work()) notify_one_sleeper();
      self.place->pushed = 0;
      run_job(job);
      // Work queued here is left to this worker unless it has waited long.
      if (self.place != nullptr && backlog_waited(*self.place)) notify_one_sleeper();
      continue;
    }
    if (self.place == nullptr) continue;
    sleep(self);
    woken = true;
  }
  if (parked.load(std::memory_order_acquire)) park_thread(self);
}

// A parked runtime's thread never ends: a thread that ends runs the TLS
// library's per-thread cleanup, which would race the library's own exit
// handler freeing the same state.
void AsioRuntime::Pool::park_thread(Thread& self) {
  if (!self.blocking) leave_active();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// A handler run by the I/O driver may block, and the thread then hands its
// place on: it looks no further.
Job AsioRuntime::Pool::find_work(Thread& self) {
  Place& place = *self.place;
  if (++place.ticks % kFairnessInterval == 0) {
    if (Job job = take_injected()) return job;
    poll_io();
    if (self.place != &place) return {};
  }
  if (place.next) {
    if (place.next_runs < kNextSlotRunsInARow) {
      ++place.next_runs;
      return std::move(place.next);
    }
    push_local(place, std::move(place.next));
  }
  place.next_runs = 0;
  if (Job job = pop_local(place)) return job;
  poll_io();
  if (self.place != &place) return {};
  if (place.next) return std::move(place.next);
  if (Job job = take_injected()) return job;
  return steal(place);
}

Job AsioRuntime::Pool::pop_local(Place& place) {
  if (place.queued.load(std::memory_order_acquire) == 0) return {};
  std::lock_guard lock(place.mutex);
  if (place.queue.empty()) return {};
  Job job = std::move(place.queue.front());
  place.queue.pop_front();
  place.queued.fetch_sub(1, std::memory_order_acq_rel);
  return job;
}

Job AsioRuntime::Pool::take_injected() {
  if (injected_count.load(std::memory_order_acquire) == 0) return {};
  std::lock_guard lock(inject_mutex);
  if (injected.empty()) return {};
  Job job = std::move(injected.front());
  injected.pop_front();
  injected_count.fetch_sub(1, std::memory_order_acq_rel);
  return job;
}

// Takes the older half of another worker's run queue: the first job to run
// now, the rest into this worker's own queue.
Job AsioRuntime::Pool::steal(Place& place) {
  const std::size_t n = places.size();
  if (n < 2) return {};
  place.seed = place.seed * 1103515245u + 12345u;
  const std::size_t start = (place.seed >> 16) % n;
  for (std::size_t i = 0; i < n; ++i) {
    Place& victim = *places[(start + i) % n];
    if (&victim == &place || victim.queued.load(std::memory_order_acquire) == 0) continue;
    std::vector<Job> taken;
    {
      std::lock_guard lock(victim.mutex);
      const std::size_t count = (victim.queue.size() + 1) / 2;
      for (std::size_t k = 0; k < count; ++k) {
        taken.push_back(std::move(victim.queue.front()));
        victim.queue.pop_front();
      }
      victim.queued.fetch_sub(count, std::memory_order_acq_rel);
    }
    if (taken.empty()) continue;
    if (taken.size() > 1) {
      {
        std::lock_guard lock(place.mutex);
        for (std::size_t k = 1; k < taken.size(); ++k) place.queue.push_back(std::move(taken[k]));
        place.queued.fetch_add(taken.size() - 1, std::memory_order_seq_cst);
      }
      notify_one_sleeper();
    }
    return std::move(taken.front());
  }
  return {};
}

// Polls the I/O driver unless a sleeper waits in it.
void AsioRuntime::Pool::poll_io() {
  if (driver_sleeping.load(std::memory_order_relaxed)) return;
  t_thread->place->pushed = 0;
  try {
    io.poll();
  } catch (...) {
    rt::hold_current_exception();
  }
}

// Whether the run queue of the calling worker's place has waited long enough
// for a thief.
bool AsioRuntime::Pool::backlog_waited(const Place& place) {
  if (place.queued.load(std::memory_order_relaxed) == 0) return false;
  return std::chrono::steady_clock::now() - place.waiting_since >= kBacklogWait;
}

// Queues work on the calling worker's own place. It wakes a thief at once
// only for a backlog; otherwise the worker sees to it when its job returns.
void AsioRuntime::Pool::push_local(Place& place, Job job) {
  std::size_t queued = 0;
  {
    std::lock_guard lock(place.mutex);
    place.queue.push_back(std::move(job));
    queued = place.queued.fetch_add(1, std::memory_order_seq_cst) + 1;
  }
  if (queued == 1) place.waiting_since = std::chrono::steady_clock::now();
  if (queued >= kBacklogAtOnce || ++place.pushed >= kBacklogAtOnce) notify_one_sleeper();
}

void AsioRuntime::Pool::inject(Job job) {
  {
    std::lock_guard lock(inject_mutex);
    injected.push_back(std::move(job));
    injected_count.fetch_add(1, std::memory_order_seq_cst);
  }
  notify_one_sleeper();
}

bool AsioRuntime::Pool::has_work() {
  if (injected_count.load(std::memory_order_seq_cst) > 0) return true;
  for (auto& p : places)
    if (p->queued.load(std::memory_order_seq_cst) > 0) return true;
  return false;
}

// Wakes one sleeping worker for work it could take, unless one is already on
// its way. The queue's counter is raised before `sleepers` is read, and a
// sleeper raises `sleepers` before it reads the counters: one of the two sees
// the other.
// The wakeup itself is sent once the lock is let go.
void AsioRuntime::Pool::notify_one_sleeper() {
  if (sleepers.load(std::memory_order_seq_cst) == 0) return;
  std::unique_lock lock(sleep_mutex);
  // The sleeper in the I/O driver first: the work is often a task that goes
  // on to start I/O, which then stays on the thread that will see it done.
  if (driver_sleeping) {
    if (driver_nudged) return;
    driver_nudged = true;
    lock.unlock();
    nudge();
  } else if (wakeups == 0 && cv_waiters > 0) {
    ++wakeups;
    lock.unlock();
    sleep_cv.notify_one();
  }
}

void AsioRuntime::Pool::nudge() {
  const eventfd_t one = 1;
  [[maybe_unused]] const int ignored = eventfd_write(nudges->native_handle(), one);
}

// Sets up the wait for a nudge (sleep_mutex held). A poller that slipped in
// beside the sleeper may take a nudge meant for it: the wait is set up again
// and the nudge sent again.
void AsioRuntime::Pool::arm_nudge() {
  if (nudge_armed) return;
  nudges->async_wait(boost::asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
    if (ec) return;
    eventfd_t taken = 0;
    [[maybe_unused]] const int ignored = eventfd_read(nudges->native_handle(), &taken);
    bool again = false;
    {
      std::lock_guard lock(sleep_mutex);
      nudge_armed = false;
      if (driver_sleeper != nullptr && driver_sleeper != t_thread) {
        arm_nudge();
        again = true;
      }
    }
    if (again) nudge();
  });
  nudge_armed = true;
}

// A handler about to block lets the driver go (a sleeper in it is up), so
// that the other workers can run it meanwhile.
void AsioRuntime::Pool::let_driver_go_to_block(Thread& self) {
  std::lock_guard lock(sleep_mutex);
  if (driver_sleeper != &self) return;
  driver_sleeper = nullptr;
  driver_sleeping = false;
  driver_nudged = false;
}

// Sleeps until there may be work: the first sleeper waits in the I/O driver
// (an I/O completion or a timer wakes it, and runs its handler here), the
// others on a condition variable.
void AsioRuntime::Pool::sleep(Thread& self) {
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  std::unique_lock lock(sleep_mutex);
  if (done() || has_work() || self.place->next) {
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  if (driver_sleeper == nullptr) {
    arm_nudge();
    driver_sleeper = &self;
    driver_sleeping = true;
    driver_nudged = false;
    lock.unlock();
    // Also when a handler ends the thread.
    struct Wake {
      Pool& pool;
      Thread& self;
      ~Wake() {
        std::lock_guard lock(pool.sleep_mutex);
        if (pool.driver_sleeper == &self) {
          pool.driver_sleeper = nullptr;
          pool.driver_sleeping = false;
          pool.driver_nudged = false;
        }
        pool.sleepers.fetch_sub(1, std::memory_order_seq_cst);
      }
    } wake{*this, self};
    self.place->pushed = 0;
    try {
      io.run_one();
    } catch (...) {
      rt::hold_current_exception();
    }
    return;
  }
  ++cv_waiters;
  leave_active();
  sleep_cv.wait(lock, [&] { return wakeups > 0 || done(); });
  if (wakeups > 0) --wakeups;
  --cv_waiters;
  active.fetch_add(1, std::memory_order_acq_rel);
  sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

// A thread without a place (it lent its place while blocking) waits to be
// handed one by the next worker that blocks.
bool AsioRuntime::Pool::wait_for_place(Thread& self) {
  std::unique_lock lock(sleep_mutex);
  spares.push_back(&self);
  leave_active();
  spare_cv.wait(lock, [&] { return self.handed != nullptr || done(); });
  active.fetch_add(1, std::memory_order_acq_rel);
  std::erase(spares, &self);
  if (self.handed == nullptr) return false;
  self.place = std::exchange(self.handed, nullptr);
  return true;
}

void AsioRuntime::Pool::lend_place(Thread& self) {
  Place* place = std::exchange(self.place, nullptr);
  if (place == nullptr) return;
  {
    std::lock_guard lock(sleep_mutex);
    if (!spares.empty()) {
      Thread* spare = spares.back();
      spares.pop_back();
      spare->handed = place;
      spare_cv.notify_all();
      return;
    }
  }
  start_thread(place);
}

void AsioRuntime::Pool::join_all() {
  for (;;) {
    std::vector<std::thread> taken;
    {
      std::lock_guard lock(threads_mutex);
      taken.swap(threads);
    }
    if (taken.empty()) return;
    for (auto& t : taken)
      if (t.joinable()) t.join();
  }
}

AsioRuntime::AsioRuntime(unsigned workers) : pool_(std::make_unique<Pool>(*this, workers == 0 ? 1 : workers)) {
  for (auto& place : pool_->places) pool_->start_thread(place.get());
}

AsioRuntime::~AsioRuntime() {
  Pool& p = *pool_;
  {
    std::lock_guard lock(p.sleep_mutex);
    p.stopping.store(true, std::memory_order_release);
    p.sleep_cv.notify_all();
    p.spare_cv.notify_all();
  }
  p.work.reset();
  p.io.stop();
  // Threads started while this runs (a worker lending its place) are in the
  // list too: join until it stays empty.
  p.join_all();
}

void AsioRuntime::post(rt::UniqueFunction<void()> job) {
  Pool::Thread* self = t_thread;
  if (self != nullptr && self->pool == pool_.get() && self->place != nullptr) {
    pool_->push_local(*self->place, std::move(job));
  } else {
    pool_->inject(std::move(job));
  }
}

void AsioRuntime::post_woken(rt::UniqueFunction<void()> job) {
  Pool::Thread* self = t_thread;
  if (self == nullptr || self->pool != pool_.get() || self->place == nullptr) {
    pool_->inject(std::move(job));
    return;
  }
  Job displaced = std::exchange(self->place->next, std::move(job));
  if (displaced) pool_->push_local(*self->place, std::move(displaced));
}

void AsioRuntime::enter_blocking() {
  Pool::Thread* self = t_thread;
  if (self == nullptr || self->pool != pool_.get()) return;
  self->blocking = true;
  pool_->leave_active();
  pool_->let_driver_go_to_block(*self);
  pool_->lend_place(*self);
}

void AsioRuntime::leave_blocking() {
  Pool::Thread* self = t_thread;
  if (self == nullptr || self->pool != pool_.get()) return;
  // The thread finishes its job without a place, then waits as a spare.
  self->blocking = false;
  pool_->active.fetch_add(1, std::memory_order_seq_cst);
  // Not once the pool is parked: the wait at exit did not count this job,
  // and the libraries it would go on using may be gone.
  if (pool_->parked.load(std::memory_order_seq_cst)) pool_->park_thread(*self);
}

void AsioRuntime::park_for_exit() {
  Pool& p = *pool_;
  {
    std::lock_guard lock(p.sleep_mutex);
    p.parked.store(true, std::memory_order_release);
    p.sleep_cv.notify_all();
    p.spare_cv.notify_all();
  }
  p.io.stop();
  // Every job under way returns before the exit goes on: what one releases
  // last (a TLS context, a connection) is freed while its library still
  // stands. A job that blocks has said so and is not waited for; it parks
  // when it comes back. The caller's own job, when exit is called from one,
  // is the one not waited for.
  Pool::Thread* self = t_thread;
  const int own = self != nullptr && self->pool == &p && !self->blocking ? 1 : 0;
  for (int n = p.active.load(std::memory_order_seq_cst); n > own; n = p.active.load(std::memory_order_seq_cst))
    p.active.wait(n, std::memory_order_seq_cst);
}

boost::asio::io_context& AsioRuntime::io() { return pool_->io; }

unsigned AsioRuntime::workers() const { return static_cast<unsigned>(pool_->places.size()); }

AsioRuntime& current_asio_runtime() {
  auto* runtime = dynamic_cast<AsioRuntime*>(rt::current_executor());
  if (runtime == nullptr) throw Panic("no Asio runtime drives the calling thread");
  return *runtime;
}

namespace {
std::atomic<AsioRuntime*> g_parked_at_exit{nullptr};
}  // namespace

void park_at_exit(AsioRuntime& runtime) {
  // Exit handlers run newest first. The TLS library frees its tables from one
  // of its own, and a job still running then (the last reference to a TLS
  // context dropped on a worker) would touch freed memory: initialise the
  // library now so that its handler is older than ours and runs after it.
  OPENSSL_init_crypto(0, nullptr);
  g_parked_at_exit.store(&runtime, std::memory_order_release);
  std::atexit([] {
    if (auto* r = g_parked_at_exit.load(std::memory_order_acquire)) r->park_for_exit();
  });
}

}  // namespace quorvel::edges
