#include "edges/runtime/asio_runtime.hpp"

#include <openssl/crypto.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "domain/panic.hpp"

namespace quorvel::edges {
namespace {

constexpr const char* kThreadName = "quorvel-py";

void name_this_thread() { pthread_setname_np(pthread_self(), kThreadName); }

}  // namespace

// A thread that keeps the pool's capacity while a worker blocks.
struct AsioRuntime::StandIn {
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
  std::thread thread;
};

namespace {

// The stand-ins started by threads that block inside the runtime, newest last.
thread_local std::vector<AsioRuntime::StandIn*> t_stand_ins;

}  // namespace

AsioRuntime::AsioRuntime(unsigned workers) : work_(boost::asio::make_work_guard(io_)) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run_worker(); });
}

AsioRuntime::~AsioRuntime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // The io_context must outlive every thread that runs it: a stand-in still
  // inside run_one_for would otherwise run on a destroyed scheduler.
  join_stand_ins();
}

void AsioRuntime::join_stand_ins() {
  for (;;) {
    std::vector<std::unique_ptr<StandIn>> taken;
    {
      std::lock_guard lock(stand_ins_mutex_);
      taken.swap(stand_ins_);
    }
    if (taken.empty()) return;
    for (auto& s : taken) {
      s->stop.store(true, std::memory_order_release);
      if (s->thread.joinable()) s->thread.join();
    }
  }
}

void AsioRuntime::run_worker() {
  name_this_thread();
  rt::WorkerScope scope(this);
  running_.fetch_add(1, std::memory_order_acq_rel);
  for (;;) {
    try {
      io_.run();
      break;
    } catch (...) {
      // A job let an exception escape; the worker carries on with the next one.
    }
  }
  running_.fetch_sub(1, std::memory_order_acq_rel);
}

void AsioRuntime::run_stand_in(StandIn& self) {
  name_this_thread();
  rt::WorkerScope scope(this);
  running_.fetch_add(1, std::memory_order_acq_rel);
  while (!self.stop.load(std::memory_order_acquire) && !io_.stopped()) {
    try {
      io_.run_one_for(std::chrono::milliseconds(50));
    } catch (...) {
    }
  }
  running_.fetch_sub(1, std::memory_order_acq_rel);
  self.finished.store(true, std::memory_order_release);
}

void AsioRuntime::post(rt::UniqueFunction<void()> job) {
  boost::asio::post(io_, [job = std::move(job)]() mutable { job(); });
}

void AsioRuntime::enter_blocking() {
  auto stand_in = std::make_unique<StandIn>();
  StandIn* raw = stand_in.get();
  {
    std::lock_guard lock(stand_ins_mutex_);
    // Reap the stand-ins whose blocking call has ended.
    std::erase_if(stand_ins_, [](std::unique_ptr<StandIn>& s) {
      if (!s->finished.load(std::memory_order_acquire)) return false;
      s->thread.join();
      return true;
    });
    raw->thread = std::thread([this, raw] { run_stand_in(*raw); });
    stand_ins_.push_back(std::move(stand_in));
  }
  t_stand_ins.push_back(raw);
  running_.fetch_sub(1, std::memory_order_acq_rel);
}

void AsioRuntime::leave_blocking() {
  running_.fetch_add(1, std::memory_order_acq_rel);
  if (t_stand_ins.empty()) return;
  t_stand_ins.back()->stop.store(true, std::memory_order_release);
  t_stand_ins.pop_back();
}

void AsioRuntime::park_for_exit() {
  io_.stop();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (running_.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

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
