// Port: the host side of workspace archives, on the local file system.
//
// Every failure is an Error of kind InvalidArg whose message is the
// operation's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ports/http.hpp"
#include "app/runtime/signal.hpp"
#include "domain/result.hpp"
#include "domain/session/downloaded_file.hpp"
#include "domain/session/glob.hpp"
#include "domain/session/manifest.hpp"
#include "domain/session/tree_shape.hpp"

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
  // The archive was cut short after the pieces fed: the members they hold
  // whole are written, the one cut is removed as dropping the sink removes
  // it; the number of files written.
  virtual std::size_t stop() = 0;
};

// What the scan of a local tree found: its manifest, and what an archive of
// its members needs beyond it.
struct ScannedTree {
  session::Manifest manifest;
  session::TreeShape shape;
};

// A tar archive of chosen members of a local tree, packed while it is sent:
// its size is known from the scan before the first byte. The packing reads
// the files on threads of its own, a few megabytes ahead of the send; a
// request that waits for it tells its worker it is blocked.
//
// Each header announces what the scan found, so a member must still be as
// the scan found it: a member gone, now of another kind, or a regular file
// of another size (before or while it is packed) stops the packing, and the
// body fails short of its announced length, never with a member whose
// header lies; `failure` then says which member and why. A file whose
// bytes changed at the same size goes in as it is now, and its digest is
// that of the bytes packed.
class MemberArchive : public http::BodySource {
 public:
  virtual std::uint64_t members() const = 0;
  // The member that stopped the packing ("packing {path}: {why}", kind
  // InvalidArg); none while none has.
  virtual std::optional<Error> failure() const = 0;
  // Once the body has been read to its end: each regular file packed, with
  // the lowercase hex SHA-256 of the bytes that went in, in archive order.
  // False, with nothing given, when the packing has not ended whole.
  virtual bool take_digests(const std::function<void(const std::string& path, std::string digest)>& take) = 0;
  // Raised once the packing has ended whole, so `take_digests` gives every
  // digest even before the body is read to its end. A body read again from
  // its start is packed anew, under a new signal.
  virtual std::shared_ptr<rt::Signal> packed_whole() const = 0;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // The local tree's manifest and shape: links recorded by target and never
  // followed, ".git", "target", "node_modules" and ".venv" left out at every
  // depth, special files skipped; refused past 100,000 members or 512 MiB of
  // file bytes, and at a name sync cannot carry both ways
  // (why_sync_cannot_carry). Without `hash`, files are listed with empty
  // digests.
  virtual Result<ScannedTree> scan(const std::filesystem::path& root, bool hash) = 0;
  // Whether digests of files under `root` are remembered from an earlier
  // scan or packing, so a scan with `hash` costs little more than one
  // without.
  virtual bool remembers(const std::filesystem::path& root) = 0;
  // Waits until the digests remembered by scans and packings so far are
  // written where the next process looks for them.
  virtual void settle() = 0;
  // The members (relative paths, each in `shape`) as one archive, packed in
  // component order while it is sent, as above. The workspace outlives the
  // archive.
  virtual Result<std::shared_ptr<MemberArchive>> pack_members(const std::filesystem::path& root,
                                                              std::vector<std::string> members,
                                                              const session::TreeShape& shape) = 0;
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
