/*
 * Draws a 32-byte seed through fill(), passing on its error instead of a partial seed.
 */
#include "app/ports/entropy.hpp"

#include "domain/result.hpp"

namespace quorvel {

Result<std::array<std::uint8_t, 32>> Entropy::seed32() {
  std::array<std::uint8_t, 32> seed{};
  QV_CHECK(fill(seed));
  return seed;
}

}  // namespace quorvel
