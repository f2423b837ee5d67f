// SHA-256 through OpenSSL's EVP digest: fed piece by piece (files read in
// pieces) or a text at once, as bytes or lowercase hex; HMAC-SHA-256 through
// OpenSSL's HMAC; and a file read into memory while it is hashed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::edges {

inline constexpr std::size_t kSha256Bytes = 32;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  // The digest of everything fed so far, in lowercase hex; call it once.
  std::string hex();
  // The same as its 32 bytes, instead.
  void bytes(std::uint8_t (&out)[32]);

  // The digest of `bytes` alone, whatever was fed before, on this object's
  // context (one kept for many digests spares an allocation each); false
  // when the library failed.
  bool digest(std::string_view bytes, std::uint8_t (&out)[kSha256Bytes]);

 private:
  void* ctx_;
};

// The digest of `bytes`: 32 bytes.
std::string sha256(std::string_view bytes);

// HMAC-SHA-256 under one key, through OpenSSL's HMAC. The key is absorbed
// once, when it is set; each MAC then starts again from it. One thread at a
// time uses an object.
class HmacSha256 {
 public:
  HmacSha256();
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  // False when the library failed; no MAC is then given until a key is set.
  bool set_key(std::string_view key);
  // False when the library failed or no key is set.
  bool mac(std::string_view data, std::uint8_t (&out)[kSha256Bytes]);

 private:
  void* ctx_;
  bool keyed_ = false;
};

// Reads `fd` from where it stands to its end, at most `limit` bytes, into
// `out`, a megabyte at a time, hashing the bytes as they arrive: `hex` is the
// digest of exactly what `out` holds. `size_seen` is the size the caller saw
// (fstat): `out` is sized for it once, and a large file is hashed on a second
// thread close behind the reads. The file may have grown or shrunk since; the
// read goes to its end all the same. Gives 0, or the errno of a failed read
// (`out` and `hex` then say nothing).
int read_hashed(int fd, std::uint64_t size_seen, std::size_t limit, std::string& out, std::string& hex);

}  // namespace quorvel::edges
