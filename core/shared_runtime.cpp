/*
 * Hands out one process-wide AsioRuntime by double-checked locking: once it is built, callers get
 * it from an atomic load, and until then a mutex lets one thread build at a time.
 */
#include "core/shared_runtime.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "edges/runtime/asio_runtime.hpp"

namespace quorvel::core {
rt::Executor& shared_runtime() {
  static std::atomic<edges::AsioRuntime*> slot{nullptr};
  static std::mutex build_mutex;
  if (auto* ready = slot.load(std::memory_order_acquire)) return *ready;
  std::lock_guard lock(build_mutex);
  // A thread that waited for the mutex may find the runtime already built.
  if (auto* ready = slot.load(std::memory_order_acquire)) return *ready;
  try {
    // Never deleted: the workers live until the process exits.
    auto* built = new edges::AsioRuntime(std::thread::hardware_concurrency());
    edges::park_at_exit(*built);
    // Stored after parking is arranged; the release pairs with the acquire loads above.
    slot.store(built, std::memory_order_release);
    return *built;
  } catch (const std::exception& e) {
    throw Panic(std::string("a multi-threaded runtime must be buildable on every platform the module loads on: ") +
                e.what());
  }
}

}  // namespace quorvel::core
