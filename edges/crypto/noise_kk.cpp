/*
 * Runs the two-message Noise KK handshake, in which both sides already know each other's static
 * key, and then encrypts traffic in both directions, using OpenSSL for the primitives. A NoiseKk
 * object starts a Handshake, which hashes everything exchanged into h_ and folds each
 * Diffie-Hellman result into ck_ and a new cipher key. The initiator writes first, the responder
 * answers, and split then turns ck_ into one key per direction. Both sides must perform the same
 * mixing steps in the same order, or the next payload fails to authenticate.
 */
#include "edges/crypto/noise_kk.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "domain/panic.hpp"
#include "domain/result.hpp"

namespace quorvel::edges {
namespace {

// Both sides hash this exact text, so changing one character makes them incompatible. It has 33
// bytes, one more than a BLAKE2s hash.
constexpr std::string_view kProtocolName = "Noise_KK_25519_ChaChaPoly_BLAKE2s";
constexpr std::size_t kDhLen = 32;

Error noise_error(std::string what) { return Error(ErrorKind::Unexpected, std::move(what)); }

// Reports the oldest queued OpenSSL error and drops the rest, so that leftovers don't turn up in
// the report of a later failure.
std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Null when OpenSSL refuses the key; callers test for it before use.
PkeyPtr private_key(const NoiseKey& secret) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()),
                 &EVP_PKEY_free);
}

Result<NoiseKey> public_of(const NoiseKey& secret) {
  PkeyPtr key = private_key(secret);
  NoiseKey out{};
  // In and out: the room in the buffer going in, the bytes written coming out, hence the check
  // against the full size.
  std::size_t length = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size())
    return noise_error("X25519 key: " + openssl_reason());
  return out;
}

Result<NoiseKey> generate_secret() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (raw == nullptr) return noise_error("generating an ephemeral key failed: " + openssl_reason());
  PkeyPtr key(raw, &EVP_PKEY_free);
  NoiseKey out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), out.data(), &length) != 1 || length != out.size())
    return noise_error("reading an ephemeral key failed: " + openssl_reason());
  return out;
}

// Each side combines its own private key with the other's public key, and both arrive at the same
// 32 bytes.
Result<NoiseKey> dh(const NoiseKey& secret, const NoiseKey& peer_public) {
  PkeyPtr mine = private_key(secret);
  PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()),
                 &EVP_PKEY_free);
  if (!mine || !theirs) return noise_error("X25519 key: " + openssl_reason());
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr),
                                                                  &EVP_PKEY_CTX_free);
  NoiseKey out{};
  std::size_t length = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size())
    return noise_error("X25519 agreement failed: " + openssl_reason());
  return out;
}

// Hashes the parts as one run of bytes with no separators, so {h, data} gives the hash of h
// followed by data. A failure here means that the library cannot do BLAKE2s, not that the input is
// bad, so it panics and callers need no error path.
NoiseKey blake2s(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  NoiseKey out{};
  unsigned length = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) == 1;
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == out.size();
  if (!ok) throw Panic("BLAKE2s-256 is not available: " + openssl_reason());
  return out;
}

NoiseKey hmac(const NoiseKey& key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr,
                                                               &EVP_MAC_CTX_free);
  char digest[] = "BLAKE2S-256";
  // The size 0 tells OpenSSL to measure the digest name as a C string.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  NoiseKey out{};
  std::size_t length = 0;
  bool ok = ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1;
  for (auto part : parts) ok = ok && EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) == 1 && length == out.size();
  if (!ok) throw Panic("HMAC-BLAKE2s is not available: " + openssl_reason());
  return out;
}

// HKDF of the Noise framework with two outputs.
std::pair<NoiseKey, NoiseKey> hkdf2(const NoiseKey& chaining_key, std::span<const std::uint8_t> input) {
  // The input is condensed into temp, which then keys both outputs: first = HMAC(temp, 0x01) and
  // second = HMAC(temp, first || 0x02). Chaining first into second and the differing last byte
  // keep the two apart.
  const NoiseKey temp = hmac(chaining_key, {input});
  const std::uint8_t one = 1, two = 2;
  NoiseKey first = hmac(temp, {std::span(&one, 1)});
  NoiseKey second = hmac(temp, {first, std::span(&two, 1)});
  return {first, second};
}

// One ChaCha20-Poly1305 key with its 64-bit counter nonce.
class CipherState {
 public:
  // The counter may restart at 0 only because the key changes with it; the same nonce must not be
  // used twice under one key.
  void initialize(const NoiseKey& key) {
    key_ = key;
    has_key_ = true;
    nonce_ = 0;
  }
  bool has_key() const { return has_key_; }

  // Writes the ciphertext followed by the tag: 10 bytes of plaintext become 26, with the tag at
  // offset 10. Without a key the text is copied through unchanged. `out` must not be the storage
  // behind `plaintext`, since resizing may move it.
  Result<void> encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext, NoiseBytes& out) {
    if (!has_key_) {
      out.assign(plaintext.begin(), plaintext.end());
      return {};
    }
    if (plaintext.size() + kNoiseTagSize > kNoiseMaxMessage)
      return noise_error("a message of " + std::to_string(plaintext.size()) + " bytes is too long for one Noise message");
    // The highest counter value is never used for a message. Stopping there also keeps the
    // increment below from wrapping to 0 and repeating nonces.
    if (nonce_ == UINT64_MAX) return noise_error("the nonce is exhausted");
    out.resize(plaintext.size() + kNoiseTagSize);
    QV_CHECK(run(true, ad, plaintext, out.data(), out.data() + plaintext.size()));
    // Counted only after success, so the counter stays in step with the messages actually
    // produced.
    ++nonce_;
    return {};
  }

  // The nonce does not travel with the message; it is this side's own count. Messages must
  // therefore be decrypted in the order they were encrypted, and a lost or swapped one fails to
  // authenticate. A refused message leaves the counter alone, so the right one can still be
  // decrypted afterwards.
  Result<void> decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> message, NoiseBytes& out) {
    if (!has_key_) {
      out.assign(message.begin(), message.end());
      return {};
    }
    if (message.size() < kNoiseTagSize) return noise_error("the message is shorter than its authentication tag");
    if (message.size() > kNoiseMaxMessage) return noise_error("the message is longer than 65,535 bytes");
    if (nonce_ == UINT64_MAX) return noise_error("the nonce is exhausted");
    const std::size_t plain = message.size() - kNoiseTagSize;
    out.resize(plain);
    // Copied because run takes a writable tag pointer, while `message` is read-only.
    std::array<std::uint8_t, kNoiseTagSize> tag{};
    std::memcpy(tag.data(), message.data() + plain, kNoiseTagSize);
    auto done = run(false, ad, message.first(plain), out.data(), tag.data());
    if (!done.ok()) {
      // run writes plaintext before the tag is checked, so unauthenticated bytes must be wiped
      // from `out` here.
      out.clear();
      return done;
    }
    ++nonce_;
    return {};
  }

 private:
  // Encrypts (writing the tag) or decrypts (checking the tag) `input` into `output`.
  Result<void> run(bool encrypting, std::span<const std::uint8_t> ad, std::span<const std::uint8_t> input,
                   std::uint8_t* output, std::uint8_t* tag) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    std::array<std::uint8_t, 12> iv{};
    // Four zero bytes, then the counter in little-endian order: for nonce 258 (0x0102), iv[4] is
    // 2, iv[5] is 1 and the others are 0.
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
    int length = 0;
    const int enc = encrypting ? 1 : 0;
    // The cipher is chosen first, then the IV length, and only then are key and IV loaded, as the
    // length must be known by that time.
    bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, enc) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
              EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key_.data(), iv.data(), enc) == 1;
    // A null output pointer marks the bytes as associated data: authenticated, not encrypted. They
    // must go in before the input.
    if (ok && !ad.empty()) ok = EVP_CipherUpdate(ctx.get(), nullptr, &length, ad.data(), static_cast<int>(ad.size())) == 1;
    if (ok && !input.empty())
      ok = EVP_CipherUpdate(ctx.get(), output, &length, input.data(), static_cast<int>(input.size())) == 1;
    // The expected tag has to be in place before the final call, which does the comparison.
    if (ok && !encrypting)
      ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kNoiseTagSize), tag) == 1;
    if (!ok) return noise_error("ChaCha20-Poly1305 failed: " + openssl_reason());
    std::uint8_t end[16];
    // When decrypting, this is where a wrong key, nonce, associated data or altered ciphertext
    // shows. The final call adds no output for this cipher; `end` only gives it somewhere to
    // point.
    if (EVP_CipherFinal_ex(ctx.get(), end, &length) != 1) {
      ERR_clear_error();
      if (!encrypting) return noise_error("the message did not authenticate");
      return noise_error("ChaCha20-Poly1305 failed");
    }
    if (encrypting &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kNoiseTagSize), tag) != 1)
      return noise_error("ChaCha20-Poly1305 gave no tag: " + openssl_reason());
    return {};
  }

  NoiseKey key_{};
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

// Holds its own copies of the two cipher states, so it does not depend on the handshake that made
// it. Each direction has its own key and counter, so sending does not disturb receiving. Transport
// messages carry no associated data.
class Transport final : public NoiseTransport {
 public:
  Transport(CipherState send, CipherState receive) : send_(send), receive_(receive) {}
  Result<void> encrypt(std::span<const std::uint8_t> plaintext, NoiseBytes& out) override {
    return send_.encrypt({}, plaintext, out);
  }
  Result<void> decrypt(std::span<const std::uint8_t> message, NoiseBytes& out) override {
    return receive_.decrypt({}, message, out);
  }

 private:
  CipherState send_;
  CipherState receive_;
};

class Handshake final : public NoiseHandshake {
 public:
  Handshake(NoiseRole role, const NoiseKey& static_private, const NoiseKey& static_public,
            const NoiseKey& remote_static, std::optional<NoiseKey> ephemeral)
      : role_(role), s_(static_private), rs_(remote_static), fixed_ephemeral_(ephemeral) {
    // The protocol name is longer than the hash, so h starts as its hash.
    h_ = blake2s({std::span(reinterpret_cast<const std::uint8_t*>(kProtocolName.data()), kProtocolName.size())});
    // ck_ and h_ start equal and then part: mix_hash changes only h_, mix_key only ck_ and the
    // cipher.
    ck_ = h_;
    static_public_ = static_public;
  }

  // Must run once before the first message. The prologue is not sent, only hashed, so if the two
  // sides pass different bytes the first message fails to authenticate.
  void premessages(std::span<const std::uint8_t> prologue) {
    mix_hash(prologue);
    // -> s then <- s: the initiator's static key first.
    if (role_ == NoiseRole::Initiator) {
      mix_hash(static_public_);
      mix_hash(rs_);
    } else {
      mix_hash(rs_);
      mix_hash(static_public_);
    }
  }

  // The message is the ephemeral public key in clear, then the sealed payload: 5 bytes of payload
  // give 32 + 5 + 16 = 53.
  Result<void> write_message(std::span<const std::uint8_t> payload, NoiseBytes& out) override {
    if (step_ >= 2 || !my_turn()) return noise_error("it is not this side's turn to write a handshake message");
    // A fixed ephemeral makes the messages repeatable for the same keys, prologue and payloads;
    // otherwise each write generates a new one.
    QV_TRY(e, fixed_ephemeral_ ? Result<NoiseKey>(*fixed_ephemeral_) : generate_secret());
    e_ = e;
    QV_TRY(e_public, public_of(e_));
    out.assign(e_public.begin(), e_public.end());
    // Hashed before the payload is sealed, since h_ is the associated data and so ties the payload
    // to this ephemeral key.
    mix_hash(e_public);
    QV_CHECK(mix_tokens());
    NoiseBytes sealed;
    QV_CHECK(encrypt_and_hash(payload, sealed));
    // The cipher's own limit does not count the 32-byte key in front. A payload of 65,500 bytes
    // seals to 65,516 and passes there, but would make a message of 65,548.
    if (out.size() + sealed.size() > kNoiseMaxMessage) return noise_error("the handshake payload is too long");
    out.insert(out.end(), sealed.begin(), sealed.end());
    ++step_;
    return {};
  }

  // Repeats the writer's steps in the same order: key, hash, tokens, payload. The shortest message
  // is 48 bytes, a key and the tag of an empty payload.
  Result<void> read_message(std::span<const std::uint8_t> message, NoiseBytes& payload) override {
    if (step_ >= 2 || my_turn()) return noise_error("it is not this side's turn to read a handshake message");
    if (message.size() > kNoiseMaxMessage) return noise_error("the handshake message is longer than 65,535 bytes");
    if (message.size() < kDhLen + kNoiseTagSize) return noise_error("the handshake message is too short");
    // Work on copies so that a refused message leaves this state untouched.
    Handshake saved = *this;
    std::copy_n(message.begin(), kDhLen, re_.begin());
    mix_hash(re_);
    auto mixed = mix_tokens();
    if (mixed.ok()) mixed = decrypt_and_hash(message.subspan(kDhLen), payload);
    if (!mixed.ok()) {
      *this = saved;
      payload.clear();
      return mixed;
    }
    ++step_;
    return {};
  }

  bool finished() const override { return step_ == 2; }
  // Changes with each message, so compare it only once finished. It then covers the prologue, both
  // static keys and both messages, and is the same on both sides.
  NoiseKey handshake_hash() const override { return h_; }

  // Both sides derive the same pair: the first key serves initiator to responder, the second the
  // way back, and the role decides which one sends. Every call yields the same keys with counters
  // at 0, so take one transport per handshake.
  Result<std::unique_ptr<NoiseTransport>> split() override {
    if (!finished()) return noise_error("the handshake has not finished");
    auto [first, second] = hkdf2(ck_, {});
    CipherState initiator_to_responder, responder_to_initiator;
    initiator_to_responder.initialize(first);
    responder_to_initiator.initialize(second);
    if (role_ == NoiseRole::Initiator)
      return std::unique_ptr<NoiseTransport>(new Transport(initiator_to_responder, responder_to_initiator));
    return std::unique_ptr<NoiseTransport>(new Transport(responder_to_initiator, initiator_to_responder));
  }

 private:
  // Step 0 belongs to the initiator and step 1 to the responder. At step 2 this would still be
  // true for the responder, so callers test step_ first.
  bool my_turn() const { return (step_ == 0) == (role_ == NoiseRole::Initiator); }

  // The DH tokens after e: message 1 is es, ss; message 2 is ee, se.
  Result<void> mix_tokens() {
    const bool initiator = role_ == NoiseRole::Initiator;
    if (step_ == 0) {
      // The initiator's ephemeral with the responder's static key; each side holds a different
      // private half, hence the choice by role.
      QV_TRY(es, initiator ? dh(e_, rs_) : dh(s_, re_));
      mix_key(es);
      // Static with static reads the same from both sides, so no choice by role is needed; ee
      // below is alike.
      QV_TRY(ss, dh(s_, rs_));
      mix_key(ss);
    } else {
      QV_TRY(ee, dh(e_, re_));
      mix_key(ee);
      // The initiator's static with the responder's ephemeral key, the mirror image of es.
      QV_TRY(se, initiator ? dh(s_, re_) : dh(e_, rs_));
      mix_key(se);
    }
    return {};
  }

  void mix_hash(std::span<const std::uint8_t> data) { h_ = blake2s({h_, data}); }

  // Every call rekeys the cipher and resets its nonce. With two calls per message, the payload is
  // sealed under the second key, which depends on both results through ck_.
  void mix_key(const NoiseKey& input) {
    auto [chaining, key] = hkdf2(ck_, input);
    ck_ = chaining;
    cipher_.initialize(key);
  }

  // The ciphertext with its tag is hashed, not the plaintext, because that is what the reader can
  // hash as well.
  Result<void> encrypt_and_hash(std::span<const std::uint8_t> plaintext, NoiseBytes& out) {
    QV_CHECK(cipher_.encrypt(h_, plaintext, out));
    mix_hash(out);
    return {};
  }

  Result<void> decrypt_and_hash(std::span<const std::uint8_t> message, NoiseBytes& out) {
    const NoiseKey h_before = h_;
    QV_CHECK(cipher_.decrypt(h_before, message, out));
    // Reached only after the payload authenticated; h_ must take the bytes as received to match
    // the writer's.
    mix_hash(message);
    return {};
  }

  NoiseRole role_;
  NoiseKey s_;
  NoiseKey static_public_{};
  NoiseKey rs_;
  // Kept between messages: the initiator makes it for message 1 and needs it again for ee in
  // message 2.
  NoiseKey e_{};
  NoiseKey re_{};
  std::optional<NoiseKey> fixed_ephemeral_;
  NoiseKey h_{};
  NoiseKey ck_{};
  CipherState cipher_;
  // Messages completed so far, from 0 to 2. mix_tokens picks its tokens by it, so it advances only
  // after a message is done.
  int step_ = 0;
};

// Holds no handshake state, so one object can start many handshakes, each with its own Handshake.
class OpensslNoiseKk final : public NoiseKk {
 public:
  explicit OpensslNoiseKk(std::optional<NoiseKey> ephemeral) : ephemeral_(ephemeral) {}

  Result<std::unique_ptr<NoiseHandshake>> start(NoiseRole role, const NoiseKey& static_private,
                                                const NoiseKey& remote_static_public,
                                                std::span<const std::uint8_t> prologue) const override {
    // Derived here so that the caller passes only the private key and the two halves cannot
    // disagree.
    QV_TRY(static_public, public_of(static_private));
    auto state = std::make_unique<Handshake>(role, static_private, static_public, remote_static_public, ephemeral_);
    state->premessages(prologue);
    return std::unique_ptr<NoiseHandshake>(std::move(state));
  }

 private:
  std::optional<NoiseKey> ephemeral_;
};

}  // namespace

std::shared_ptr<const NoiseKk> make_noise_kk() { return std::make_shared<OpensslNoiseKk>(std::nullopt); }

// Every handshake started from this object, in either role, uses the given ephemeral key instead
// of generating one.
std::shared_ptr<const NoiseKk> make_noise_kk_with_ephemeral(const NoiseKey& ephemeral_private) {
  return std::make_shared<OpensslNoiseKk>(ephemeral_private);
}

}  // namespace quorvel::edges
