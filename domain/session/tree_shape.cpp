/*
 * Holds a tree's members as fixed-size records that point into one shared byte buffer: add fills
 * both, seal sorts the records, and find then searches them. The views operator[] hands out point
 * into that buffer, so a later add may invalidate them.
 */
#include "domain/session/tree_shape.hpp"

#include <algorithm>

#include "domain/session/sync_plan.hpp"

namespace quorvel::session {

void TreeShape::reserve(std::size_t members, std::size_t bytes) {
  records_.reserve(members);
  bytes_.reserve(bytes);
}

void TreeShape::add(std::string_view path, Kind kind, std::uint64_t size, std::string_view target) {
  // The offset is taken before the appends below, so it marks where this path will start.
  records_.push_back(Record{size, static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(path.size()),
                            static_cast<std::uint32_t>(target.size()), kind});
  bytes_.append(path);
  bytes_.append(target);
}

void TreeShape::seal() {
  auto less = [this](const Record& a, const Record& b) { return component_less(path_of(a), path_of(b)); };
  // Only records move; their offsets stay valid because the bytes stay put.
  if (!std::is_sorted(records_.begin(), records_.end(), less)) std::sort(records_.begin(), records_.end(), less);
}

TreeShape::Member TreeShape::operator[](std::size_t i) const {
  const Record& r = records_[i];
  return Member{path_of(r), r.kind, r.size, std::string_view(bytes_.data() + r.path_at + r.path_size, r.target_size)};
}

std::optional<std::size_t> TreeShape::find(std::string_view path) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), path,
                             [this](const Record& r, std::string_view key) { return component_less(path_of(r), key); });
  // lower_bound stops at the first member not before path, which may be another one.
  if (it == records_.end() || path_of(*it) != path) return std::nullopt;
  return static_cast<std::size_t>(it - records_.begin());
}

}  // namespace quorvel::session
