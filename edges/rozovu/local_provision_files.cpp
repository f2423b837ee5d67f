/*
 * Carries provisioning's file operations out on the local filesystem and hands failures back as
 * errno values. A new file lands in two steps: its bytes go to a temporary file, written at once
 * or staged piece by piece, whose path is returned, and install then renames that path into place.
 * Reads take two routes: a supplied file is read up to a size cap with links followed, while a
 * cached one must pass the strict link, owner and permission checks.
 */
#include "edges/rozovu/local_provision_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "edges/files/atomic_file.hpp"
#include "edges/files/staged_file.hpp"
#include "edges/rozovu/file_io.hpp"

namespace quorvel::rozovu {
namespace {

// A partial file made by writing `bytes` (see ProvisionFiles::write_partial).
Written write_partial_file(const std::string& dir, std::string_view name, std::string_view bytes, unsigned mode) {
  edges::TemporaryFile w = edges::write_temporary(dir, name, bytes, mode, edges::Flush::Yes);
  return {w.err, std::move(w.path)};
}

class LocalStagedBytes final : public StagedBytes {
 public:
  explicit LocalStagedBytes(const std::string& dir) : dir_(dir), file_(dir) {}

  void write(std::string_view bytes) override { file_.append(bytes); }

  Written name(std::string_view name, std::string_view bytes, unsigned mode) override {
    // Only lengths are compared, so the caller must pass the same bytes it appended. With 900 of
    // 1000 bytes staged, the sizes differ and all 1000 are written afresh.
    if (file_.usable() && file_.size() == bytes.size()) {
      edges::TemporaryFile staged = file_.name_as_temporary(name, mode);
      if (staged.err == 0) return {0, std::move(staged.path)};
    }
    // Nothing (or not all) staged, or the staged file could not be named:
    // the bytes are written now, and a failure is then the filesystem's own.
    return write_partial_file(dir_, name, bytes, mode);
  }

 private:
  std::string dir_;
  edges::StagedFile file_;
};

class LocalProvisionFiles final : public ProvisionFiles {
 public:
  SuppliedFile read_supplied(const std::string& path) override {
    SuppliedFile out;
    struct stat st {};
    // Only these two errors mean a missing file. Another failure, such as EACCES, falls through so
    // that the read reports it and the path still counts as existing.
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      out.exists = false;
      return out;
    }
    FileRead r = read_capped(path, kAssetCapForSupplied, WithDigest::Yes);
    out.err = r.err;
    // The cap is reported by a flag rather than an errno, so it becomes EFBIG here and callers
    // need check only err.
    if (r.over_cap) out.err = EFBIG;
    out.bytes = std::move(r.bytes);
    out.sha256 = std::move(r.sha256);
    return out;
  }

  // A refusal arrives with err 0, so callers must look at both err and the refusal text before
  // using the bytes.
  CacheFile read_cache(const std::string& path) override {
    StrictRead r = read_strict(path);
    return {r.err, std::move(r.refused), std::move(r.bytes), std::move(r.sha256)};
  }

  int remove(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

  int create_dirs(const std::string& dir) override { return create_private_dirs(dir); }

  Written write_partial(const std::string& dir, std::string_view name, std::string_view bytes, unsigned mode) override {
    return write_partial_file(dir, name, bytes, mode);
  }

  std::unique_ptr<StagedBytes> stage(const std::string& dir) override { return std::make_unique<LocalStagedBytes>(dir); }

  int install(const std::string& from, const std::string& to, const std::string& dir) override {
    return edges::rename_into_place(from, to, dir, edges::Flush::Yes);
  }

  std::string error_text(int err) override { return os_error_text(err); }

 private:
  // A caller's binary is held in memory whole; past this it is refused.
  static constexpr std::size_t kAssetCapForSupplied = std::size_t{1} << 30;
};

}  // namespace

std::unique_ptr<ProvisionFiles> make_local_provision_files() { return std::make_unique<LocalProvisionFiles>(); }

}  // namespace quorvel::rozovu
