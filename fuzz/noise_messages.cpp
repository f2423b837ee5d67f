// Noise KK: whatever arrives as the peer's handshake message or transport
// message is refused or read, never read past, and a refused message leaves
// the state able to read the genuine one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "domain/validation.hpp"
#include "edges/crypto/noise_kk.hpp"
#include "edges/crypto/x25519.hpp"

namespace {

quorvel::NoiseKey filled(std::uint8_t value) {
  quorvel::NoiseKey k{};
  k.fill(value);
  return k;
}

quorvel::NoiseKey public_of(const quorvel::NoiseKey& secret) {
  return quorvel::edges::x25519_public_key(quorvel::HostSeed::check(secret).value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  static const auto kk = edges::make_noise_kk_with_ephemeral(filled(3));
  static const NoiseKey host = filled(1), vm = filled(2);
  static const NoiseKey host_public = public_of(host), vm_public = public_of(vm);
  const std::span<const std::uint8_t> input(data, size);
  const std::uint8_t prologue[] = {'p'};
  NoiseBytes payload, m1, m2, plain;

  // The input as message 1.
  auto stray = kk->start(NoiseRole::Responder, vm, host_public, prologue);
  if (!stray.ok()) std::abort();
  (void)(*stray)->read_message(input, payload);

  // The input as message 2, then the genuine one.
  auto initiator = kk->start(NoiseRole::Initiator, host, vm_public, prologue);
  auto responder = kk->start(NoiseRole::Responder, vm, host_public, prologue);
  if (!initiator.ok() || !responder.ok()) std::abort();
  const std::uint8_t capability[] = {1};
  if (!(*initiator)->write_message(capability, m1).ok()) std::abort();
  if (!(*responder)->read_message(m1, payload).ok()) std::abort();
  if (!(*responder)->write_message(capability, m2).ok()) std::abort();
  if (!(*initiator)->read_message(input, payload).ok()) {
    if ((*initiator)->finished()) std::abort();
    if (!(*initiator)->read_message(m2, payload).ok()) std::abort();
  }

  // The input as a transport message, then a genuine one.
  if (!(*initiator)->finished() || !(*responder)->finished()) return 0;
  auto sending = (*responder)->split();
  auto receiving = (*initiator)->split();
  if (!sending.ok() || !receiving.ok()) std::abort();
  NoiseBytes sealed;
  if (!(*sending)->encrypt(capability, sealed).ok()) std::abort();
  if ((*receiving)->decrypt(input, plain).ok()) return 0;
  if (!(*receiving)->decrypt(sealed, plain).ok() || plain != NoiseBytes{1}) std::abort();
  return 0;
}
