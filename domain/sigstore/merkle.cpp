/*
 * Hashes leaves and inner nodes under different prefix bytes, so that neither can pass for the
 * other, and folds an inclusion proof upward from the leaf.
 */
#include "domain/sigstore/merkle.hpp"

namespace quorvel::sigstore {

std::string leaf_hash(const Sha256& sha256, std::string_view entry) {
  std::string input;
  input.reserve(entry.size() + 1);
  input.push_back('\0');
  input.append(entry);
  return sha256(input);
}

std::string node_hash(const Sha256& sha256, std::string_view left, std::string_view right) {
  std::string input;
  input.reserve(left.size() + right.size() + 1);
  input.push_back('\x01');
  input.append(left);
  input.append(right);
  return sha256(input);
}

std::optional<std::string> root_from_inclusion_proof(const Sha256& sha256, std::uint64_t index, std::uint64_t size,
                                                     std::string_view leaf, const std::vector<std::string>& proof) {
  if (index >= size || proof.size() > kMaxProofHashes || leaf.size() != 32) return std::nullopt;
  std::uint64_t fn = index;
  std::uint64_t sn = size - 1;
  std::string r(leaf);
  for (const auto& p : proof) {
    if (p.size() != 32 || sn == 0) return std::nullopt;
    // p goes left when fn is a right child or the last node. For index 2 of 3, fn = sn = 2, and
    // the loop skips the level without a sibling.
    if ((fn & 1) != 0 || fn == sn) {
      r = node_hash(sha256, p, r);
      while ((fn & 1) == 0 && fn != 0) {
        fn >>= 1;
        sn >>= 1;
      }
    } else {
      r = node_hash(sha256, r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  // A nonzero sn means the proof ended below the root.
  if (sn != 0) return std::nullopt;
  return r;
}

}  // namespace quorvel::sigstore
