// Port: the host side of workspace archives, on the local file system.
//
// Every failure is an Error of kind InvalidArg whose message is the
// operation's own text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <cstdint>
#include <map>

#include "app/ports/http.hpp"
#include "domain/result.hpp"
#include "domain/session/downloaded_file.hpp"
#include "domain/session/glob.hpp"
#include "domain/session/manifest.hpp"

namespace quorvel {

// Unpacks a tar archive that arrives piece by piece, writing the selected
// regular files under a local directory as they come.
class ArchiveSink {
 public:
  // Dropping a sink that has not finished stops it: the member being
  // written is removed, the files already written stay.
  virtual ~ArchiveSink() = default;
  // The next piece of the archive; may wait while earlier pieces are written.
  // After a failure every call returns it.
  virtual Result<void> feed(std::string piece) = 0;
  // The end of the archive: the files written, in archive order.
  virtual Result<std::vector<session::DownloadedFile>> finish() = 0;
  // Stops the sink as dropping it does; the number of files written.
  virtual std::size_t stop() = 0;
};

// A tar archive packed on disk for one upload.
struct PackedArchive {
  std::shared_ptr<http::BodySource> body;  // the archive, read from disk as it is sent
  std::uint64_t size = 0;
  std::uint64_t members = 0;
  // Each regular file packed, with the SHA-256 of the bytes that went in.
  std::map<std::string, std::string> digests;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // The local tree's manifest: links recorded by target and never followed,
  // ".git", "target", "node_modules" and ".venv" left out at every depth,
  // special files skipped; refused past 100,000 members or 512 MiB of file
  // bytes, and at a name sync cannot carry both ways (why_sync_cannot_carry).
  // Without `hash`, files are listed with empty digests.
  virtual Result<session::Manifest> scan(const std::filesystem::path& root, bool hash) = 0;
  // Whether digests of files under `root` are remembered from an earlier
  // scan or packing, so a scan with `hash` costs little more than one
  // without.
  virtual bool remembers(const std::filesystem::path& root) = 0;
  // Waits until the digests remembered by scans and packings so far are
  // written where the next process looks for them.
  virtual void settle() = 0;
  // The members (relative paths) packed in path order into one archive; a
  // file that changes size while it is packed fails the packing.
  virtual Result<PackedArchive> pack_members(const std::filesystem::path& root, std::vector<std::string> members) = 0;
  // A sink writing under `local_dir` (created when missing) the regular
  // members that match at least one glob and have no ".git" component;
  // links, special files and members with a ".." component are skipped. A
  // member is written to a temporary beside its name and renamed into place,
  // without its setuid, setgid and sticky bits; no link is followed, so a
  // link on a member's parent fails the member. More than 100,000 files
  // written and directories made, or more than 512 MiB of file bytes, fail
  // the member that crosses the budget (tree_budgets.hpp). Each file is
  // reported by the path written, relative to `local_dir`.
  virtual Result<std::unique_ptr<ArchiveSink>> unpack_selected(std::filesystem::path local_dir,
                                                               std::vector<session::Glob> globs) = 0;
};

}  // namespace quorvel
