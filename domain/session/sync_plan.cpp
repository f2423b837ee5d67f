/*
 * Compares the guest's old manifest with the local tree's new one and works out which paths to
 * upload, which to remove before the upload and which after it. plan_sync compares files, links
 * and directories as separate sorted runs, merges the changed ones, then takes the replaced paths
 * from those and the deletions from the stale ones. Both removal lists pass through the name
 * checks: a path that fails is kept out of replaced and counted as refused when stale.
 * component_less plays no part in the plan.
 */
#include "domain/session/sync_plan.hpp"

#include <algorithm>
#include <set>

#include "domain/json/utf8.hpp"

namespace quorvel::session {
namespace {

// Looks up each prefix of path that ends before a "/": "a/b/c" tries "a" and "a/b", not "a/b/c"
// itself.
bool under(const std::string& path, const std::set<std::string>& roots) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (roots.contains(path.substr(0, slash))) return true;
  return false;
}

// The overloads let compare_sorted walk bare paths, path-to-text pairs and PathTable entries
// alike. The views point into the element passed in.
std::string_view key_of(const std::string& key) { return key; }
std::string_view key_of(const std::pair<const std::string, std::string>& item) { return item.first; }
std::string_view key_of(const PathTable::Entry& entry) { return entry.path; }
// A bare path has no value beyond its key, so one held on both sides never counts as changed.
bool same_value(const std::string&, const std::string&) { return true; }
bool same_value(const std::pair<const std::string, std::string>& a, const std::pair<const std::string, std::string>& b) {
  return a.second == b.second;
}
bool same_value(const PathTable::Entry& a, const PathTable::Entry& b) { return a.text == b.text; }

}  // namespace

bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // "a//b" and "a/" both fail here: the last component of "a/" is the empty rest after the
    // slash.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

// The backslash is tested ahead of is_plain_relative_path, which would refuse it too, so that it
// gets its own reason.
std::optional<std::string_view> why_no_name(std::string_view path) {
  if (!json::is_valid_utf8(path)) return "it is not UTF-8, and the guest's manifest records paths as UTF-8 text";
  if (path.find('\\') != std::string_view::npos) return "it holds a backslash, which the removal in the guest refuses";
  if (!is_plain_relative_path(path)) return "it is not a plain relative path, which the removal in the guest refuses";
  return std::nullopt;
}

constexpr std::string_view kManifestsOwnName = "it is the name of the manifest every pass writes in the guest's /workspace";

}  // namespace

std::optional<std::string_view> why_sync_cannot_carry(std::string_view path) {
  if (auto why = why_no_name(path)) return why;
  if (path == kManifestName) return kManifestsOwnName;
  return std::nullopt;
}

std::optional<std::string_view> why_sync_cannot_carry_entry(std::string_view dir, std::string_view name) {
  return dir.empty() ? why_sync_cannot_carry(name) : why_no_name(name);
}

bool sync_can_carry(std::string_view path) { return !why_sync_cannot_carry(path); }

bool is_stale(const std::string& path, const Manifest& local) {
  return path != kManifestName && local.kind_of(path) == Manifest::Kind::Absent;
}

namespace {

// One pass over `old` and `now`, sorted alike: `changed` with each entry of
// `now` that `old` lacks or holds with another value, in order; `missing`
// with each key of `old` that `now` lacks, in order.
template <class Map, class Changed, class Missing>
void compare_sorted(const Map& old, const Map& now, Changed changed, Missing missing) {
  // Both sides must be sorted by the byte order of string_view::compare, or a key held by both
  // could be reported as missing and as changed. With old {a, b} and now {b, c}, a is missing, b
  // is compared by value and c is changed.
  auto was = old.begin();
  auto is = now.begin();
  while (was != old.end() && is != now.end()) {
    const int order = key_of(*was).compare(key_of(*is));
    if (order < 0) {
      missing(key_of(*was++));
    } else if (order > 0) {
      changed(key_of(*is++));
    } else {
      if (!same_value(*was, *is)) changed(key_of(*is));
      ++was;
      ++is;
    }
  }
  for (; was != old.end(); ++was) missing(key_of(*was));
  for (; is != now.end(); ++is) changed(key_of(*is));
}

}  // namespace

SyncPlan plan_sync(const std::optional<Manifest>& old, const Manifest& now) {
  SyncPlan plan;
  // A full pass lists every entry, so the size is known; otherwise it depends on the comparison.
  plan.changed.reserve(old ? 0 : now.files.size() + now.symlinks.size() + now.dirs.size());
  auto change = [&plan](std::string_view path) { plan.changed.emplace_back(path); };
  // A path the old manifest lists is stale when the local tree has it as no
  // kind at all: first looked for as the same kind, in the same pass.
  std::vector<std::string> stale;
  // A key missing from one kind may live on as another. A file that became a directory is not
  // stale; it turns up among the changed directories instead.
  auto unless_present = [&](std::string_view path) {
    std::string missing(path);
    if (is_stale(missing, now)) stale.push_back(std::move(missing));
  };
  auto compare = [&](const auto& before, const auto& after) {
    if (old) {
      compare_sorted(before, after, change, unless_present);
    } else {
      for (const auto& item : after) change(key_of(item));
    }
  };
  const Manifest none;
  const Manifest& was = old ? *old : none;
  compare(was.files, now.files);
  // Kept as an offset because later additions may reallocate the vector and invalidate iterators.
  const auto files_end = static_cast<std::ptrdiff_t>(plan.changed.size());
  compare(was.symlinks, now.symlinks);
  const auto links_end = static_cast<std::ptrdiff_t>(plan.changed.size());
  compare(was.dirs, now.dirs);
  // Three sorted runs into one.
  std::inplace_merge(plan.changed.begin(), plan.changed.begin() + files_end, plan.changed.begin() + links_end);
  // The merge above has left files and links as one sorted run ending at links_end, which this one
  // needs as its first half.
  std::inplace_merge(plan.changed.begin(), plan.changed.begin() + links_end, plan.changed.end());
  if (!old) return plan;

  std::set<std::string> replaced;
  for (const auto& path : plan.changed) {
    const Manifest::Kind before = old->kind_of(path);
    // A path in changed may be new, or the same kind with another value; only a change of kind
    // makes it replaced.
    if (before != Manifest::Kind::Absent && before != now.kind_of(path) && sync_can_carry(path))
      replaced.insert(path);
  }
  plan.replaced.assign(replaced.begin(), replaced.end());

  std::sort(stale.begin(), stale.end());
  // A path the old manifest lists under two kinds is found twice but must be counted and removed
  // once.
  stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
  plan.stale = stale.size();
  for (auto& path : stale) {
    if (!sync_can_carry(path)) {
      ++plan.refused;
    } else if (!under(path, replaced)) {
      plan.deletions.push_back(std::move(path));
    }
  }
  return plan;
}

// A component that is a prefix of another's ends first, at its "/": "/"
// sorts before every other byte, and the rest in byte order.
bool component_less(std::string_view a, std::string_view b) {
  const auto [at_a, at_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  // Equal strings end here too, as a strict ordering for sorting requires.
  if (at_b == b.end()) return false;
  if (at_a == a.end()) return true;
  if (*at_a == '/') return true;
  if (*at_b == '/') return false;
  // Where char is signed, bytes from 0x80 up would otherwise sort before ASCII.
  return static_cast<unsigned char>(*at_a) < static_cast<unsigned char>(*at_b);
}

}  // namespace quorvel::session
