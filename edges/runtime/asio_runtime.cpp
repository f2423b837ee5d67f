#include "edges/runtime/asio_runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>

#include "domain/panic.hpp"

namespace quorvel::edges {
namespace {

constexpr const char* kThreadName = "quorvel-py";

void name_this_thread() { pthread_setname_np(pthread_self(), kThreadName); }

// Stand-in workers started by threads that block inside the runtime, newest last.
thread_local std::vector<std::shared_ptr<std::atomic<bool>>> t_stand_ins;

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
}

void AsioRuntime::run_worker() {
  name_this_thread();
  rt::WorkerScope scope(this);
  for (;;) {
    try {
      io_.run();
      return;
    } catch (...) {
      // A job let an exception escape; the worker carries on with the next one.
    }
  }
}

void AsioRuntime::post(rt::UniqueFunction<void()> job) {
  boost::asio::post(io_, [job = std::move(job)]() mutable { job(); });
}

void AsioRuntime::enter_blocking() {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  t_stand_ins.push_back(stop);
  std::thread([this, stop] {
    name_this_thread();
    rt::WorkerScope scope(this);
    while (!stop->load(std::memory_order_acquire) && !io_.stopped()) {
      try {
        io_.run_one_for(std::chrono::milliseconds(50));
      } catch (...) {
      }
    }
  }).detach();
}

void AsioRuntime::leave_blocking() {
  if (t_stand_ins.empty()) return;
  t_stand_ins.back()->store(true, std::memory_order_release);
  t_stand_ins.pop_back();
}

AsioRuntime& current_asio_runtime() {
  auto* runtime = dynamic_cast<AsioRuntime*>(rt::current_executor());
  if (runtime == nullptr) throw Panic("no Asio runtime drives the calling thread");
  return *runtime;
}

}  // namespace quorvel::edges
