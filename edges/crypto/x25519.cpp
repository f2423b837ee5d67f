/*
 * Derives the public key by loading the seed into an OpenSSL key object and reading its public
 * half back; a failure of either step throws Panic.
 */
#include "edges/crypto/x25519.hpp"

#include <openssl/evp.h>

#include <memory>

#include "domain/panic.hpp"

namespace quorvel::edges {

TunnelIdentity::PublicKey x25519_public_key(const HostSeed& seed) {
  const auto& secret = seed.expose_secret();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()), &EVP_PKEY_free);
  if (!key) throw Panic("OpenSSL refused a 32-byte X25519 secret");
  TunnelIdentity::PublicKey out{};
  // Passed in as the buffer's capacity and overwritten with the count written, hence the second
  // comparison.
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size())
    throw Panic("OpenSSL gave no 32-byte X25519 public key");
  return out;
}

}  // namespace quorvel::edges
