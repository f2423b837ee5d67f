#include "edges/crypto/sha256.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

#include "domain/hex.hpp"

namespace quorvel::edges {
namespace {

// The algorithm fetched once for the process: a fetch per digest takes a
// lock every hashing thread contends for.
const EVP_MD* sha256_md() {
  static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

// HMAC, fetched once for the process as the digest is.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return fetched;
}

constexpr std::size_t kPiece = std::size_t{1} << 20;
// From here on the digest is taken on a thread of its own while the reads go
// on: the copies out of the page cache and the faults of fresh memory then
// cost nothing the digest waits for. Below it a thread's start is not repaid.
constexpr std::size_t kBesideFrom = std::size_t{4} << 20;
// Set in what the reads publish once they are over.
constexpr std::uint64_t kNoMore = std::uint64_t{1} << 63;

// One read(2), again after a signal; the count, or -errno.
long long read_once(int fd, char* into, std::size_t want) {
  for (;;) {
    const ssize_t n = ::read(fd, into, want);
    if (n >= 0) return n;
    if (errno != EINTR) return -static_cast<long long>(errno);
  }
}

// Hashes the bytes from `base` as `ready` counts them in, until it says no
// more come.
void hash_behind(Sha256& sha, const char* base, std::atomic<std::uint64_t>& ready) {
  std::uint64_t done = 0;
  for (;;) {
    const std::uint64_t seen = ready.load(std::memory_order_acquire);
    const std::uint64_t upto = seen & ~kNoMore;
    if (upto > done) {
      sha.update(base + done, static_cast<std::size_t>(upto - done));
      done = upto;
    } else if ((seen & kNoMore) != 0) {
      return;
    } else {
      ready.wait(seen, std::memory_order_acquire);
    }
  }
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(const void* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
  return quorvel::hex::encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool Sha256::digest(std::string_view bytes, std::uint8_t (&out)[kSha256Bytes]) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  unsigned int length = 0;
  return ctx != nullptr && EVP_DigestInit_ex(ctx, sha256_md(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1 && EVP_DigestFinal_ex(ctx, out, &length) == 1;
}

std::string sha256(std::string_view bytes) {
  std::uint8_t out[kSha256Bytes];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, sha256_md(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), length);
}

HmacSha256::HmacSha256() : ctx_(nullptr) {
  EVP_MAC* algorithm = hmac_algorithm();
  EVP_MAC_CTX* ctx = algorithm != nullptr ? EVP_MAC_CTX_new(algorithm) : nullptr;
  // The digest is named once; every key set later keeps it.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    ctx = nullptr;
  }
  ctx_ = ctx;
}

HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

bool HmacSha256::set_key(std::string_view key) {
  // A null key would restart under the previous one: an empty key is given
  // as a valid pointer with no bytes.
  static const unsigned char kNoBytes = 0;
  const auto* bytes = key.empty() ? &kNoBytes : reinterpret_cast<const unsigned char*>(key.data());
  auto* ctx = static_cast<EVP_MAC_CTX*>(ctx_);
  keyed_ = ctx != nullptr && EVP_MAC_init(ctx, bytes, key.size(), nullptr) == 1;
  return keyed_;
}

bool HmacSha256::mac(std::string_view data, std::uint8_t (&out)[kSha256Bytes]) {
  auto* ctx = static_cast<EVP_MAC_CTX*>(ctx_);
  std::size_t length = 0;
  // Initialised without a key, the context starts again from the one set.
  return keyed_ && EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
         EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
         EVP_MAC_final(ctx, out, &length, kSha256Bytes) == 1 && length == kSha256Bytes;
}

void Sha256::bytes(std::uint8_t (&out)[32]) {
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &length);
}

int read_hashed(int fd, std::uint64_t size_seen, std::size_t limit, std::string& out, std::string& hex) {
  out.clear();
  hex.clear();
  Sha256 sha;
  const auto planned = static_cast<std::size_t>(std::min<std::uint64_t>(size_seen, limit));
  out.reserve(planned);
  std::size_t at = 0;
  // One read appended to `out`; within the room reserved the bytes never move.
  auto read_piece = [&](std::size_t want) {
    out.resize(at + want);
    const long long n = read_once(fd, out.data() + at, want);
    at += n > 0 ? static_cast<std::size_t>(n) : 0;
    out.resize(at);
    return n;
  };

  // The size seen, read into the room reserved for it. Nothing here allocates
  // or throws once the hashing thread runs.
  std::atomic<std::uint64_t> ready{0};
  std::thread hasher;
  if (planned >= kBesideFrom) {
    try {
      hasher = std::thread(hash_behind, std::ref(sha), out.data(), std::ref(ready));
    } catch (const std::system_error&) {
      // No thread to be had: the digest follows each read on this one.
    }
  }
  long long last = 1;
  while (at < planned) {
    last = read_piece(std::min(kPiece, planned - at));
    if (last <= 0) break;
    if (hasher.joinable()) {
      ready.store(at, std::memory_order_release);
      ready.notify_one();
    } else {
      sha.update(out.data() + at - static_cast<std::size_t>(last), static_cast<std::size_t>(last));
    }
  }
  if (hasher.joinable()) {
    ready.store(at | kNoMore, std::memory_order_release);
    ready.notify_one();
    hasher.join();
  }
  if (last < 0) return static_cast<int>(-last);

  // Past the size seen: the file grew, or it showed none (as files of /proc
  // do). A small read first, so that a file ending where it was seen needs no
  // larger buffer than the one it has.
  if (last > 0 && at < limit) {
    char probe[65536];
    last = read_once(fd, probe, std::min(sizeof probe, limit - at));
    if (last < 0) return static_cast<int>(-last);
    out.append(probe, static_cast<std::size_t>(last));
    sha.update(probe, static_cast<std::size_t>(last));
    at += static_cast<std::size_t>(last);
  }
  while (last > 0 && at < limit) {
    last = read_piece(std::min(kPiece, limit - at));
    if (last < 0) return static_cast<int>(-last);
    sha.update(out.data() + at - static_cast<std::size_t>(last), static_cast<std::size_t>(last));
  }
  hex = sha.hex();
  return 0;
}

}  // namespace quorvel::edges
