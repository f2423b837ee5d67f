// The system Workspace: archives read and written with libarchive, members
// and trees on the local file system.
#pragma once

#include "app/ports/workspace.hpp"

namespace quorvel::edges {

class SystemWorkspace final : public Workspace {
 public:
  Result<session::Manifest> scan(const std::filesystem::path& root, bool hash) override;
  Result<PackedArchive> pack_members(const std::filesystem::path& root, std::vector<std::string> members) override;
  Result<std::unique_ptr<ArchiveSink>> unpack_selected(std::filesystem::path local_dir,
                                                       std::vector<session::Glob> globs) override;
};

}  // namespace quorvel::edges
