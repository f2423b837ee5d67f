// Packs chosen members of a local tree into a tar archive while the archive
// is sent (GNU format, metadata from each entry, links stored as links):
// the MemberArchive of the workspace port.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ports/workspace.hpp"
#include "domain/session/tree_shape.hpp"
#include "edges/files/stat_cache.hpp"

namespace quorvel::edges {

// `members` are relative paths, each a member of `shape`, the scan that
// sizes the archive. Each is reached from `root` through directories opened
// without following links; a regular file is opened without following a
// link and must still be a regular file of the size the scan found, a
// directory a directory and a link a link (stored with the target the scan
// read), else the packing stops there. When the packing ends whole, `remember` (when given) is called on
// a packing thread with each file packed whole, by its status as it was
// opened and the digest of its bytes.
Result<std::shared_ptr<MemberArchive>> pack_members(const std::filesystem::path& root, std::vector<std::string> members,
                                                   const session::TreeShape& shape,
                                                   std::function<void(StatCache)> remember = {});

}  // namespace quorvel::edges
