// A transparency log's checkpoint: a signed note whose text names the log
// (its origin), a tree size and the tree's root hash.
//
//   rekor.sigstore.dev - 2605736670972794746\n
//   23083062\n
//   dauhleYK4YyAdxwwDtR0l0KnSOWZdG2bwqHftlanvcI=\n
//   [further lines]\n
//   \n
//   — rekor.sigstore.dev wNI9ajBFAiBx...\n        (one line per signature)
//
// Each signature line is an em dash, a space, the signer's name, a space and
// base64 of a 4-byte key hint followed by the signature. The signed text is
// everything before the blank line, its last newline included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/result.hpp"

namespace quorvel::sigstore {

inline constexpr std::size_t kMaxCheckpointSignatures = 32;
inline constexpr std::size_t kMaxCheckpointBytes = 65'536;

struct NoteSignature {
  std::string name;
  std::string key_hint;   // 4 bytes
  std::string signature;  // the bytes after the hint
};

struct Checkpoint {
  std::string origin;
  std::uint64_t size = 0;
  std::string root_hash;  // bytes
  std::string signed_text;
  std::vector<NoteSignature> signatures;
};

// Failures read "checkpoint: {what}".
Result<Checkpoint> parse_checkpoint(std::string_view note);

}  // namespace quorvel::sigstore
