#include "domain/session/sync_plan.hpp"

#include <algorithm>
#include <set>

namespace quorvel::session {
namespace {

bool under(const std::string& path, const std::set<std::string>& roots) {
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (roots.contains(path.substr(0, slash))) return true;
  return false;
}

const std::string& key_of(const std::string& key) { return key; }
const std::string& key_of(const std::pair<const std::string, std::string>& item) { return item.first; }
bool same_value(const std::string&, const std::string&) { return true; }
bool same_value(const std::pair<const std::string, std::string>& a, const std::pair<const std::string, std::string>& b) {
  return a.second == b.second;
}

}  // namespace

bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_stale(const std::string& path, const Manifest& local) {
  return path != kManifestName && local.kind_of(path) == Manifest::Kind::Absent;
}

namespace {

// Calls `f` with each key of `old` that `now` lacks; both sorted alike, so
// one pass over the two.
template <class Old, class Now, class F>
void for_each_missing(const Old& old, const Now& now, F f) {
  auto there = now.begin();
  for (const auto& item : old) {
    const std::string& key = key_of(item);
    while (there != now.end() && key_of(*there) < key) ++there;
    if (there == now.end() || key_of(*there) != key) f(key);
  }
}

// Calls `f` with each entry of `now` that `old` lacks or holds with another
// value; both sorted alike.
template <class Map, class F>
void for_each_changed(const Map* old, const Map& now, F f) {
  if (old == nullptr) {
    for (const auto& item : now) f(key_of(item));
    return;
  }
  auto there = old->begin();
  for (const auto& item : now) {
    const std::string& key = key_of(item);
    while (there != old->end() && key_of(*there) < key) ++there;
    if (there == old->end() || key_of(*there) != key || !same_value(*there, item)) f(key);
  }
}

}  // namespace

SyncPlan plan_sync(const std::optional<Manifest>& old, const Manifest& now) {
  SyncPlan plan;
  plan.changed.reserve(old ? 0 : now.files.size() + now.symlinks.size() + now.dirs.size());
  auto change = [&plan](const std::string& path) { plan.changed.push_back(path); };
  for_each_changed(old ? &old->files : nullptr, now.files, change);
  const auto files_end = static_cast<std::ptrdiff_t>(plan.changed.size());
  for_each_changed(old ? &old->symlinks : nullptr, now.symlinks, change);
  const auto links_end = static_cast<std::ptrdiff_t>(plan.changed.size());
  for_each_changed(old ? &old->dirs : nullptr, now.dirs, change);
  // Three sorted runs into one.
  std::inplace_merge(plan.changed.begin(), plan.changed.begin() + files_end, plan.changed.begin() + links_end);
  std::inplace_merge(plan.changed.begin(), plan.changed.begin() + links_end, plan.changed.end());
  if (!old) return plan;

  std::set<std::string> replaced;
  for (const auto& path : plan.changed) {
    const Manifest::Kind before = old->kind_of(path);
    if (before != Manifest::Kind::Absent && before != now.kind_of(path) && is_plain_relative_path(path))
      replaced.insert(path);
  }
  plan.replaced.assign(replaced.begin(), replaced.end());

  // A path the old manifest lists is stale when the local tree has it as no
  // kind at all: first looked for as the same kind, in one pass.
  std::vector<std::string> stale;
  auto unless_present = [&](const std::string& path) {
    if (is_stale(path, now)) stale.push_back(path);
  };
  for_each_missing(old->files, now.files, unless_present);
  for_each_missing(old->symlinks, now.symlinks, unless_present);
  for_each_missing(old->dirs, now.dirs, unless_present);
  std::sort(stale.begin(), stale.end());
  stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
  plan.stale = stale.size();
  for (auto& path : stale) {
    if (!is_plain_relative_path(path)) {
      ++plan.refused;
    } else if (!under(path, replaced)) {
      plan.deletions.push_back(std::move(path));
    }
  }
  return plan;
}

bool component_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    if (i >= a.size() || j >= b.size()) return i >= a.size() && j < b.size();
    const std::size_t ea = std::min(a.find('/', i), a.size());
    const std::size_t eb = std::min(b.find('/', j), b.size());
    const std::string_view pa = a.substr(i, ea - i), pb = b.substr(j, eb - j);
    if (pa != pb) return pa < pb;
    i = ea + 1;
    j = eb + 1;
    if (ea == a.size() || eb == b.size()) return ea == a.size() && eb < b.size();
  }
}

}  // namespace quorvel::session
