// Port: the Noise KK handshake (25519, ChaChaPoly, BLAKE2s) that proves the far
// end of a verified tunnel, and the two transport ciphers it leaves behind.
//
// Both static keys are known in advance (KK): the initiator writes message 1
// (e, es, ss) and reads message 2 (e, ee, se); the responder the other way
// round. A message is at most 65,535 bytes; a handshake message carries its
// payload encrypted, a transport message is its plaintext plus a 16-byte tag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "domain/result.hpp"

namespace quorvel {

inline constexpr std::size_t kNoiseMaxMessage = 65535;
inline constexpr std::size_t kNoiseTagSize = 16;

using NoiseKey = std::array<std::uint8_t, 32>;
using NoiseBytes = std::vector<std::uint8_t>;

// The two ciphers after the handshake: one for what this side sends, one for
// what it receives; each numbers its messages from 0.
class NoiseTransport {
 public:
  virtual ~NoiseTransport() = default;
  // Replaces `out` with the transport message of `plaintext`.
  virtual Result<void> encrypt(std::span<const std::uint8_t> plaintext, NoiseBytes& out) = 0;
  // Replaces `out` with the plaintext of the next received message; a message
  // that does not authenticate is refused and leaves the receive nonce as it was.
  virtual Result<void> decrypt(std::span<const std::uint8_t> message, NoiseBytes& out) = 0;
};

class NoiseHandshake {
 public:
  virtual ~NoiseHandshake() = default;
  // Replaces `out` with this side's next handshake message carrying `payload`.
  virtual Result<void> write_message(std::span<const std::uint8_t> payload, NoiseBytes& out) = 0;
  // Reads the peer's next handshake message; replaces `payload` with its payload.
  virtual Result<void> read_message(std::span<const std::uint8_t> message, NoiseBytes& payload) = 0;
  // Both messages have been written or read.
  virtual bool finished() const = 0;
  // The handshake hash h (meaningful once finished).
  virtual NoiseKey handshake_hash() const = 0;
  // The transport ciphers; refused before the handshake has finished.
  virtual Result<std::unique_ptr<NoiseTransport>> split() = 0;
};

enum class NoiseRole : std::uint8_t { Initiator, Responder };

class NoiseKk {
 public:
  virtual ~NoiseKk() = default;
  // A fresh handshake with this side's static private key, the peer's static
  // public key and the prologue both sides mix in first.
  virtual Result<std::unique_ptr<NoiseHandshake>> start(NoiseRole role, const NoiseKey& static_private,
                                                        const NoiseKey& remote_static_public,
                                                        std::span<const std::uint8_t> prologue) const = 0;
};

}  // namespace quorvel
