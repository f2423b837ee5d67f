// Noise_KK_25519_ChaChaPoly_BLAKE2s over OpenSSL's X25519, ChaCha20-Poly1305,
// BLAKE2s-256 and HMAC-BLAKE2s.
#pragma once

#include <memory>
#include <optional>

#include "app/ports/noise.hpp"

namespace quorvel::edges {

// Ephemeral keys come from OpenSSL's generator.
std::shared_ptr<const NoiseKk> make_noise_kk();

// Tests only: every handshake uses this ephemeral private key, so a run
// replays recorded messages byte for byte.
std::shared_ptr<const NoiseKk> make_noise_kk_with_ephemeral(const NoiseKey& ephemeral_private);

}  // namespace quorvel::edges
