/*
 * Holds the process's clock and entropy source as function statics, built on first call with
 * thread-safe initialization, and wraps page warming in a type-erased handle.
 */
#include "core/system.hpp"

#include "edges/system/os_entropy.hpp"
#include "edges/system/page_warmer.hpp"
#include "edges/system/runtime_clock.hpp"

namespace quorvel::core {

const Clock& system_clock() {
  static const edges::RuntimeClock clock;
  return clock;
}

Entropy& system_entropy() {
  static edges::OsEntropy entropy;
  return entropy;
}

std::shared_ptr<void> warm_pages(std::span<char> memory) { return std::make_shared<edges::PageWarmer>(memory); }

}  // namespace quorvel::core
