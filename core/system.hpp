// The system's own clock and entropy source, one each for the process.
#pragma once

#include <memory>
#include <span>

#include "app/ports/clock.hpp"
#include "app/ports/entropy.hpp"

namespace quorvel::core {

// The runtime clock: monotonic time, timers, and the wall clock.
const Clock& system_clock();

// Random bytes from the operating system.
Entropy& system_entropy();

// Faults in the pages of fresh memory a reader is about to fill from its
// start, on a thread of its own, until the handle goes (which waits for it).
std::shared_ptr<void> warm_pages(std::span<char> memory);

}  // namespace quorvel::core
