// Port: the files daemon provisioning reads and writes. Failures are errno
// values; texts are made by the caller.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/ports/release_source.hpp"

namespace quorvel::rozovu {

struct SuppliedFile {
  bool exists = true;
  int err = 0;
  std::string bytes;
  std::string sha256;  // lowercase hex of `bytes`
};

// A cache file read: `err` for a failure of the filesystem (ENOENT: none
// there), `refused` when something is there that the cache must not trust.
struct CacheFile {
  int err = 0;
  std::string refused;
  std::string bytes;
  std::string sha256;  // lowercase hex of `bytes`
};

struct Written {
  int err = 0;
  std::string path;
};

// A download's bytes on their way into a directory: written to disk as they
// arrive where no name shows them, named only once they are accepted, and
// gone when dropped unnamed.
class StagedBytes : public ByteSink {
 public:
  // A new partial file as write_partial makes one, holding `bytes` (the
  // whole download): the staged bytes when they are all of these, else
  // `bytes` written now.
  virtual Written name(std::string_view name, std::string_view bytes, unsigned mode) = 0;
};

class ProvisionFiles {
 public:
  virtual ~ProvisionFiles() = default;
  // A caller's binary: the whole file, links followed, and its SHA-256.
  virtual SuppliedFile read_supplied(const std::string& path) = 0;
  // A regular file, not a link, owned by this user and writable by no one
  // else, and its SHA-256.
  virtual CacheFile read_cache(const std::string& path) = 0;
  // 0, or the errno (ENOENT when nothing was there).
  virtual int remove(const std::string& path) = 0;
  // Creates the directory and its missing parents with mode 0700.
  virtual int create_dirs(const std::string& dir) = 0;
  // A new file in `dir` under a partial name no other writer uses, created
  // exclusively (never through a link), written, given `mode` and synced.
  virtual Written write_partial(const std::string& dir, std::string_view name, std::string_view bytes, unsigned mode) = 0;
  // Staging for bytes headed for `dir` (which exists); never null. Where
  // nothing can be staged, its name() writes the bytes as write_partial does.
  virtual std::unique_ptr<StagedBytes> stage(const std::string& dir) = 0;
  // Renames `from` onto `to` (replacing it) and syncs `dir`.
  virtual int install(const std::string& from, const std::string& to, const std::string& dir) = 0;
  virtual std::string error_text(int err) = 0;
};

}  // namespace quorvel::rozovu
