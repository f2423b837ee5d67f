// What one sync pass does, from the guest's old manifest (none: a full
// pass) and the local tree's new one.
//
// The old manifest lives in the guest, where untrusted work runs, so the
// removals it orders are taken only as plain relative paths, and each is
// walked again in the guest by the removal script before anything is
// removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/session/manifest.hpp"

namespace quorvel::session {

// Non-empty, not beginning with "/", no backslash, and no "/"-separated
// component that is empty, "." or "..".
bool is_plain_relative_path(std::string_view path);

// Why sync cannot carry `path` both ways, up in the archive and the guest's
// manifest and down in the removal; none when it can. The manifest records
// paths as UTF-8 text, so other bytes come back as another name; the
// removal takes plain relative paths only; the manifest's own name at the
// root is written over by every pass and never removed. The local tree's
// names are held to it before anything is written to the guest (a name that
// failed would go up and never come down), and the removals an old manifest
// orders too.
std::optional<std::string_view> why_sync_cannot_carry(std::string_view path);
bool sync_can_carry(std::string_view path);
// The same for the entry `name` of a directory whose own path passed (empty
// at the root): the name alone decides, the manifest's name only at the root.
std::optional<std::string_view> why_sync_cannot_carry_entry(std::string_view dir, std::string_view name);

// The local tree has no file, link or directory at `path`, and it is not the
// manifest's own name.
bool is_stale(const std::string& path, const Manifest& local);

struct SyncPlan {
  // Files whose digest changed, links whose target changed and new
  // directories (every entry without an old manifest), sorted by path.
  std::vector<std::string> changed;
  // Paths the old manifest lists as another kind (file, link, directory)
  // than the local tree has now: removed before the upload, so the archive
  // never writes over or through the old entry. Sorted.
  std::vector<std::string> replaced;
  // Stale plain paths to remove after the upload, sorted; those under a
  // replaced path are gone with it and left out.
  std::vector<std::string> deletions;
  // Stale paths refused as not plain.
  std::uint64_t refused = 0;
  // Stale paths in all (refused ones included).
  std::uint64_t stale = 0;
};

SyncPlan plan_sync(const std::optional<Manifest>& old, const Manifest& now);

// a < b comparing "/"-separated components one by one (so a directory comes
// right before what it holds).
bool component_less(std::string_view a, std::string_view b);

}  // namespace quorvel::session
