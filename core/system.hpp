// The system's own clock and entropy source, one each for the process.
#pragma once

#include "app/ports/clock.hpp"
#include "app/ports/entropy.hpp"

namespace quorvel::core {

// The runtime clock: monotonic time, timers, and the wall clock.
const Clock& system_clock();

// Random bytes from the operating system.
Entropy& system_entropy();

}  // namespace quorvel::core
