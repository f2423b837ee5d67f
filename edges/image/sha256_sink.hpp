// The digest framing's byte sink over the shared incremental SHA-256.
#pragma once

#include <string>
#include <string_view>

#include "domain/image/build_digest.hpp"
#include "edges/crypto/sha256.hpp"

namespace quorvel::edges {

class Sha256Sink final : public image::ByteSink {
 public:
  void update(std::string_view bytes) override { hash_.update(bytes.data(), bytes.size()); }
  // The 64 lowercase hex characters; call it once.
  std::string hex() { return hash_.hex(); }

 private:
  Sha256 hash_;
};

}  // namespace quorvel::edges
