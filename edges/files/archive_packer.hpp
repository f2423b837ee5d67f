// Packs chosen members of a local tree into a tar archive on disk (GNU
// format, metadata from each entry, links stored as links), for a sync to
// stream into its upload.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/ports/workspace.hpp"
#include "edges/files/stat_cache.hpp"

namespace quorvel::edges {

// `members` are relative paths; each is reached from `root` through
// directories opened without following links. A regular file is opened
// without following a link, must still be a regular file, and must keep
// the size it had when opened until its bytes are packed; the SHA-256 of the
// bytes packed is recorded, and remembered in `seen` (when given) with the
// file's status as it was opened.
Result<PackedArchive> pack_members(const std::filesystem::path& root, std::vector<std::string> members,
                                   StatCache* seen = nullptr);

}  // namespace quorvel::edges
