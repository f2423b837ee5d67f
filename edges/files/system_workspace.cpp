#include "edges/files/system_workspace.hpp"

#include "edges/files/archive_packer.hpp"
#include "edges/files/archive_unpacker.hpp"
#include "edges/files/local_tree.hpp"

namespace quorvel::edges {

Result<session::Manifest> SystemWorkspace::scan(const std::filesystem::path& root, bool hash) {
  return scan_tree(root, hash);
}

Result<PackedArchive> SystemWorkspace::pack_members(const std::filesystem::path& root,
                                                    std::vector<std::string> members) {
  return edges::pack_members(root, std::move(members));
}

Result<std::unique_ptr<ArchiveSink>> SystemWorkspace::unpack_selected(std::filesystem::path local_dir,
                                                                      std::vector<session::Glob> globs) {
  return make_archive_unpacker(std::move(local_dir), std::move(globs));
}

}  // namespace quorvel::edges
