/*
 * Scans and packs local trees while carrying the digests learned from one pass to the next. scan
 * hands the walk the cache known so far and keeps the one it filled; pack_members adds what the
 * packing saw. Both go through keep, which holds the newest cache in memory and writes it on a
 * background thread. mu_ guards the cache in memory, saving_mu_ the thread, so a slow write does
 * not block a lookup.
 */
#include "edges/files/system_workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <system_error>

#include "domain/result.hpp"
#include "edges/files/archive_packer.hpp"
#include "edges/files/archive_unpacker.hpp"
#include "edges/files/local_tree.hpp"
#include "edges/names/process_state_dir.hpp"

namespace quorvel::edges {
namespace {

// Asked on every pass, as the process's environment may change between.
std::optional<std::string> cache_path_for(const std::filesystem::path& root) {
  auto state_dir = names::process_state_dir();
  if (!state_dir.ok()) return std::nullopt;
  return stat_cache_path(state_dir.value(), root.string());
}

}  // namespace

Result<ScannedTree> SystemWorkspace::scan(const std::filesystem::path& root, bool hash) {
  ScannedTree tree;
  const std::optional<std::string> path = hash ? cache_path_for(root) : std::nullopt;
  if (!path) {
    QV_TRY(scanned, scan_tree(root, hash, nullptr, nullptr, &tree.shape));
    tree.manifest = std::move(scanned);
    return tree;
  }
  // Loaded while the walk's other threads start listing.
  std::shared_ptr<const StatCache> known;
  auto seen = std::make_shared<StatCache>();
  const std::function<const StatCache*()> load = [&] {
    // `known` owns the cache the walk reads through a bare pointer, so it is declared outside to
    // live past scan_tree.
    known = remembered(*path);
    return known.get();
  };
  QV_TRY(scanned, scan_tree(root, hash, load, seen.get(), &tree.shape));
  if (known) {
    // Compared before `seen` is moved away. `seen` replaces `known` whole, with no merge, so paths
    // not put in it this time are forgotten.
    const bool changed = !seen->same_as(*known);
    keep(*path, std::move(seen), changed);
  }
  tree.manifest = std::move(scanned);
  return tree;
}

bool SystemWorkspace::remembers(const std::filesystem::path& root) {
  const std::optional<std::string> path = cache_path_for(root);
  if (!path) return false;
  {
    std::lock_guard lock(mu_);
    if (*path == last_path_ && last_->size() > 0) return true;
  }
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

Result<std::shared_ptr<MemberArchive>> SystemWorkspace::pack_members(const std::filesystem::path& root,
                                                                    std::vector<std::string> members,
                                                                    const session::TreeShape& shape) {
  const std::optional<std::string> path = cache_path_for(root);
  if (!path) return edges::pack_members(root, std::move(members), shape);
  // After a scan that hashed, the files packed are mostly those it hashed
  // just now: the cache is written again only when it learns something.
  // Without one (a pass with nothing to compare packs every file) what was
  // packed is the cache.
  auto remember = [this, path = *path](StatCache seen) {
    if (seen.size() == 0) return;
    std::shared_ptr<const StatCache> known;
    {
      std::lock_guard lock(mu_);
      if (path == last_path_) known = last_;
    }
    if (!known) {
      keep(path, std::make_shared<const StatCache>(std::move(seen)));
    } else if (!known->covers(seen)) {
      // The kept cache is shared and const, so the new entries go into a copy.
      auto cache = std::make_shared<StatCache>(*known);
      cache->merge(std::move(seen));
      keep(path, std::move(cache));
    }
  };
  return edges::pack_members(root, std::move(members), shape, std::move(remember));
}

Result<std::unique_ptr<ArchiveSink>> SystemWorkspace::unpack_selected(std::filesystem::path local_dir,
                                                                      std::vector<session::Glob> globs) {
  return make_archive_unpacker(std::move(local_dir), std::move(globs));
}

std::shared_ptr<const StatCache> SystemWorkspace::remembered(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (path == last_path_) return last_;
  }
  // Read after mu_ is released, as loading may be slow. The result does not become last_; only
  // keep sets that.
  return std::make_shared<const StatCache>(load_stat_cache(path));
}

void SystemWorkspace::keep(const std::string& path, std::shared_ptr<const StatCache> cache, bool changed) {
  {
    std::lock_guard lock(mu_);
    last_path_ = path;
    last_ = cache;
  }
  std::lock_guard saving(saving_mu_);
  if (saving_.joinable()) saving_.join();
  // Null times mean now, which puts off the removal by prune_stat_caches. If the touch fails, as
  // when the file is gone, the cache is written after all.
  if (!changed && ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0) return;
  try {
    // The thread holds its own path and a share of the cache, and takes neither mutex, so joining
    // it under saving_mu_ cannot deadlock.
    saving_ = std::thread([path, cache] { save_stat_cache(path, *cache); });
  } catch (const std::system_error&) {
    save_stat_cache(path, *cache);  // no thread to be had: written here
  }
}

void SystemWorkspace::settle() {
  std::lock_guard saving(saving_mu_);
  if (saving_.joinable()) saving_.join();
}

// Destroying a std::thread that is still joinable ends the program, so the last write is waited
// for here.
SystemWorkspace::~SystemWorkspace() { settle(); }

}  // namespace quorvel::edges
