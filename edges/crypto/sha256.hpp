// SHA-256 fed piece by piece (files read in pieces), as lowercase hex.
#pragma once

#include <cstddef>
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

 private:
  void* ctx_;
};

}  // namespace quorvel::edges
