// The sync manifest: what the last sync left in the guest's /workspace,
// kept there as "/workspace/.quorvel-sync-manifest.json".
//
// Its JSON is compact, members in the order version, files, symlinks, dirs;
// files and symlinks are objects in ascending key order, dirs an ascending
// array. The reader takes the four members as an object or as a
// four-element array in that order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "domain/result.hpp"
#include "domain/session/path_table.hpp"

namespace quorvel::session {

inline constexpr std::string_view kManifestName = ".quorvel-sync-manifest.json";
inline constexpr std::string_view kManifestPath = "/workspace/.quorvel-sync-manifest.json";

struct Manifest {
  std::uint32_t version = 1;
  PathTable files;                              // relative path -> lowercase hex SHA-256
  std::map<std::string, std::string> symlinks;  // relative path -> the link's target
  std::set<std::string> dirs;

  // What a path is in this manifest.
  enum class Kind { Absent, File, Symlink, Dir };
  Kind kind_of(const std::string& path) const;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

std::string manifest_json(const Manifest& manifest);
// None when the bytes are not a manifest: a damaged one costs a full upload.
std::optional<Manifest> parse_manifest(std::string_view bytes);

}  // namespace quorvel::session
