// The system Workspace: archives read with libarchive and written by our own
// tar writer, members and trees on the local file system.
//
// The digests of the files a sync scanned or packed are remembered in the
// state directory, one cache per tree, so the next scan reads again only the
// files whose status changed; without a state directory nothing is
// remembered. A cache is written on a thread of its own while the sync goes
// on (settle waits for it), and only when it changed: otherwise the file is
// touched, so it still counts as in use. What a packing learned is kept once
// the archive has been packed whole, on the packing's last thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/ports/workspace.hpp"
#include "edges/files/stat_cache.hpp"

namespace quorvel::edges {

class SystemWorkspace final : public Workspace {
 public:
  Result<ScannedTree> scan(const std::filesystem::path& root, bool hash) override;
  bool remembers(const std::filesystem::path& root) override;
  void settle() override;
  ~SystemWorkspace() override;
  Result<std::shared_ptr<MemberArchive>> pack_members(const std::filesystem::path& root,
                                                      std::vector<std::string> members,
                                                      const session::TreeShape& shape) override;
  Result<std::unique_ptr<ArchiveSink>> unpack_selected(std::filesystem::path local_dir,
                                                       std::vector<session::Glob> globs) override;

 private:
  // The cache last written is kept for the next pass over the same tree.
  std::shared_ptr<const StatCache> remembered(const std::string& path);
  // Keeps `cache` as the last for `path`, and writes it unless `changed` is
  // false and the file is there to touch.
  void keep(const std::string& path, std::shared_ptr<const StatCache> cache, bool changed = true);

  std::mutex mu_;
  // One write at a time, so the last kept is the last written.
  std::mutex saving_mu_;
  std::thread saving_;
  std::string last_path_;
  std::shared_ptr<const StatCache> last_;
};

}  // namespace quorvel::edges
