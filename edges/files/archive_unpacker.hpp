// The system ArchiveSink: libarchive reads the tar stream on a thread of its
// own, fed through a bounded queue of pieces, and each selected member is
// written under the local directory through directory descriptors opened
// without following links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/ports/workspace.hpp"
#include "domain/session/tree_budgets.hpp"

namespace quorvel::edges {

// What one unpacking may make under the local directory, at most: files
// written and directories made, and bytes of the files written.
struct UnpackBudget {
  std::uint64_t members = session::kTreeMemberBudget;
  std::uint64_t bytes = session::kTreeByteBudget;
};

Result<std::unique_ptr<ArchiveSink>> make_archive_unpacker(std::filesystem::path local_dir,
                                                           std::vector<session::Glob> globs, UnpackBudget budget = {});

}  // namespace quorvel::edges
