// Merkle tree hashing of a transparency log (RFC 6962 section 2.1) and the
// check that an inclusion proof leads from a leaf to a tree's root.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sigstore {

// SHA-256 of a byte string, 32 bytes; the caller brings the implementation.
using Sha256 = std::function<std::string(std::string_view)>;

// The most hashes an inclusion proof may hold (a tree of 2^64 leaves needs 64).
inline constexpr std::size_t kMaxProofHashes = 64;

// H(0x00 || entry).
std::string leaf_hash(const Sha256& sha256, std::string_view entry);
// H(0x01 || left || right).
std::string node_hash(const Sha256& sha256, std::string_view left, std::string_view right);

// The root that the proof for leaf `index` of a tree of `size` leaves leads
// to, or none when the proof cannot belong to such a tree (index not below
// size, too many or too few hashes, a hash that is not 32 bytes).
std::optional<std::string> root_from_inclusion_proof(const Sha256& sha256, std::uint64_t index, std::uint64_t size,
                                                     std::string_view leaf, const std::vector<std::string>& proof);

}  // namespace quorvel::sigstore
