/*
 * Keeps all paths and texts in one byte buffer, with a vector of slots holding offsets and sizes
 * into it. Sorting and inserting move only slots, never the bytes. Lookups are binary searches, so
 * a table filled through add out of order must be sorted before it is searched. Bytes of dropped
 * or replaced entries stay in the buffer and count towards its limit.
 */
#include "domain/session/path_table.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace quorvel::session {

PathTable::PathTable(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  for (const auto& [path, text] : entries) add(path, text);
  sort();
}

// The index is not checked. The views point into bytes_, so a later add that reallocates it leaves
// them dangling.
PathTable::Entry PathTable::operator[](std::size_t i) const {
  const Slot& s = slots_[i];
  return Entry{path_of(s), std::string_view(bytes_.data() + s.text_at, s.text_size)};
}

std::size_t PathTable::lower_bound(std::string_view path) const {
  auto it = std::lower_bound(slots_.begin(), slots_.end(), path,
                             [this](const Slot& s, std::string_view key) { return path_of(s) < key; });
  return static_cast<std::size_t>(it - slots_.begin());
}

std::optional<std::size_t> PathTable::find(std::string_view path) const {
  const std::size_t at = lower_bound(path);
  if (at == slots_.size() || path_of(slots_[at]) != path) return std::nullopt;
  return at;
}

std::string_view PathTable::at(std::string_view path) const {
  const auto i = find(path);
  if (!i) throw std::out_of_range("no entry for the path");
  return (*this)[*i].text;
}

void PathTable::reserve(std::size_t entries, std::size_t bytes) {
  slots_.reserve(entries);
  bytes_.reserve(bytes);
}

std::uint32_t PathTable::append(std::string_view bytes) {
  // The offsets are 32-bit. Subtracting from the maximum cannot wrap, because this check keeps
  // bytes_ within it.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max() - bytes_.size())
    throw std::length_error("a path table holds at most 4 GiB");
  const auto at = static_cast<std::uint32_t>(bytes_.size());
  bytes_.append(bytes);
  return at;
}

void PathTable::add(std::string_view path, std::string_view text) {
  // An equal path also clears the flag, so that sort runs and removes the duplicate.
  if (sorted_ && !slots_.empty() && !(path_of(slots_.back()) < path)) sorted_ = false;
  const std::uint32_t path_at = append(path);
  const std::uint32_t text_at = append(text);
  slots_.push_back(Slot{path_at, static_cast<std::uint32_t>(path.size()), text_at, static_cast<std::uint32_t>(text.size())});
}

void PathTable::sort() {
  if (sorted_) return;
  // Stability keeps equal paths in the order they were added, which the next loop relies on.
  // Adding a=1, b=2, a=3 sorts to a=1, a=3, b=2; the first is skipped and two slots are kept.
  std::stable_sort(slots_.begin(), slots_.end(), [this](const Slot& a, const Slot& b) { return path_of(a) < path_of(b); });
  // Of equal paths the last given is the last in its run: keep it.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (i + 1 < slots_.size() && path_of(slots_[i]) == path_of(slots_[i + 1])) continue;
    slots_[kept++] = slots_[i];
  }
  slots_.resize(kept);
  sorted_ = true;
}

void PathTable::insert_or_assign(std::string_view path, std::string_view text) {
  // Needs a table already in order, and leaves it so, which is why sorted_ is not touched.
  const std::size_t at = lower_bound(path);
  if (at < slots_.size() && path_of(slots_[at]) == path) {
    set_text(at, text);
    return;
  }
  const std::uint32_t path_at = append(path);
  const std::uint32_t text_at = append(text);
  slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(at),
                Slot{path_at, static_cast<std::uint32_t>(path.size()), text_at, static_cast<std::uint32_t>(text.size())});
}

void PathTable::set_text(std::size_t i, std::string_view text) {
  Slot& s = slots_[i];
  // A text of the same size, such as one digest for another, is overwritten in place, so the
  // buffer does not grow.
  if (text.size() == s.text_size) {
    if (!text.empty()) std::memcpy(bytes_.data() + s.text_at, text.data(), text.size());
    return;
  }
  s.text_at = append(text);
  s.text_size = static_cast<std::uint32_t>(text.size());
}

// Compares entries in order instead of raw storage, so differing offsets or leftover bytes do not
// matter.
bool operator==(const PathTable& a, const PathTable& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace quorvel::session
