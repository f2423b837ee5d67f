// Copies into memory that will not be read again soon: a large download
// landing in the caller's memory. Ordinary stores read each line of the
// destination in from memory before writing over it; stores that go past
// the caches write it out directly, about twice as fast on a cold 256 MiB
// destination.
#pragma once

#include <cstddef>

namespace quorvel::edges {

// Does what std::memcpy(to, from, n) does (the ranges must not overlap).
// The destination's lines are left out of the caches where the processor
// can do that (x86-64), and every store is complete and ordered before it
// returns, so a later release (a lock, an atomic) publishes the bytes as
// it would after memcpy. Elsewhere it is memcpy.
void copy_uncached(void* to, const void* from, std::size_t n);

}  // namespace quorvel::edges
