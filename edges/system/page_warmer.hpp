// Faults in the pages of freshly allocated memory on a thread of its own, so
// that a reader filling it from the start (a large download) finds them
// present rather than paying for each fault between its reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>

namespace quorvel::edges {

class PageWarmer {
 public:
  // Starts warming `memory` from its first byte. Memory under a few MiB is
  // left alone: a thread would cost more than it saves.
  explicit PageWarmer(std::span<char> memory);
  // Stops the warming (it never writes; stopping only saves work) and waits for the thread.
  ~PageWarmer();
  PageWarmer(const PageWarmer&) = delete;
  PageWarmer& operator=(const PageWarmer&) = delete;

 private:
  void warm(std::uintptr_t begin, std::uintptr_t end);

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorvel::edges
