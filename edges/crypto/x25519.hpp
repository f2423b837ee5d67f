// X25519 public keys of tunnel-identity seeds.
#pragma once

#include "domain/validation.hpp"

namespace quorvel::edges {

// The X25519 public key of the seed taken as a static secret (RFC 7748).
TunnelIdentity::PublicKey x25519_public_key(const HostSeed& seed);

}  // namespace quorvel::edges
