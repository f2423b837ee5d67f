// SHA-256 through OpenSSL's EVP digest: fed piece by piece (files read in
// pieces), as lowercase hex; and a file read into memory while it is hashed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::edges {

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

 private:
  void* ctx_;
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
