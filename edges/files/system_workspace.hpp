// The system Workspace: archives read with libarchive and written by our own
// tar writer, members and trees on the local file system.
//
// The digests of the files a sync scanned or packed are remembered in the
// state directory, one cache per tree, so the next scan reads again only the
// files whose status changed; without a state directory nothing is
// remembered.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/ports/workspace.hpp"
#include "edges/files/stat_cache.hpp"

namespace quorvel::edges {

class SystemWorkspace final : public Workspace {
 public:
  Result<session::Manifest> scan(const std::filesystem::path& root, bool hash) override;
  bool remembers(const std::filesystem::path& root) override;
  Result<PackedArchive> pack_members(const std::filesystem::path& root, std::vector<std::string> members) override;
  Result<std::unique_ptr<ArchiveSink>> unpack_selected(std::filesystem::path local_dir,
                                                       std::vector<session::Glob> globs) override;

 private:
  // The cache last written is kept for the next pass over the same tree.
  std::shared_ptr<const StatCache> remembered(const std::string& path);
  void keep(const std::string& path, std::shared_ptr<const StatCache> cache);

  std::mutex mu_;
  std::string last_path_;
  std::shared_ptr<const StatCache> last_;
};

}  // namespace quorvel::edges
