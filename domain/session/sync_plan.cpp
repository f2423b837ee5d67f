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

SyncPlan plan_sync(const std::optional<Manifest>& old, const Manifest& now) {
  SyncPlan plan;
  for (const auto& [path, digest] : now.files) {
    auto it = old ? old->files.find(path) : decltype(now.files)::const_iterator{};
    if (!old || it == old->files.end() || it->second != digest) plan.changed.push_back(path);
  }
  for (const auto& [path, target] : now.symlinks) {
    auto it = old ? old->symlinks.find(path) : decltype(now.symlinks)::const_iterator{};
    if (!old || it == old->symlinks.end() || it->second != target) plan.changed.push_back(path);
  }
  for (const auto& dir : now.dirs)
    if (!old || !old->dirs.contains(dir)) plan.changed.push_back(dir);
  std::sort(plan.changed.begin(), plan.changed.end());
  if (!old) return plan;

  std::set<std::string> replaced;
  for (const auto& path : plan.changed) {
    const Manifest::Kind before = old->kind_of(path);
    if (before != Manifest::Kind::Absent && before != now.kind_of(path) && is_plain_relative_path(path))
      replaced.insert(path);
  }
  plan.replaced.assign(replaced.begin(), replaced.end());

  std::vector<std::string> stale;
  for (const auto& [path, digest] : old->files)
    if (is_stale(path, now)) stale.push_back(path);
  for (const auto& [path, target] : old->symlinks)
    if (is_stale(path, now)) stale.push_back(path);
  for (const auto& dir : old->dirs)
    if (is_stale(dir, now)) stale.push_back(dir);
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
