#include "core/runtime.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "edges/runtime/asio_runtime.hpp"

namespace quorvel::core {
namespace {

// One worker per logical CPU. Builds with the tests read a worker count from
// QUORVEL_TEST_WORKERS, so the benchmarks can compare one worker with many;
// the module built for users has no such knob.
unsigned worker_count() {
#ifdef QUORVEL_TEST_SEAMS
  if (const char* text = std::getenv("QUORVEL_TEST_WORKERS")) {
    const long n = std::strtol(text, nullptr, 10);
    if (n > 0 && n <= 1024) return static_cast<unsigned>(n);
  }
#endif
  return std::thread::hardware_concurrency();
}

}  // namespace

rt::Executor& shared_runtime() {
  static std::atomic<edges::AsioRuntime*> slot{nullptr};
  static std::mutex build_mutex;
  if (auto* ready = slot.load(std::memory_order_acquire)) return *ready;
  std::lock_guard lock(build_mutex);
  if (auto* ready = slot.load(std::memory_order_acquire)) return *ready;
  try {
    // Never deleted: the workers live until the process exits.
    auto* built = new edges::AsioRuntime(worker_count());
    edges::park_at_exit(*built);
    slot.store(built, std::memory_order_release);
    return *built;
  } catch (const std::exception& e) {
    throw Panic(std::string("a multi-threaded runtime must be buildable on every platform the module loads on: ") +
                e.what());
  }
}

}  // namespace quorvel::core
