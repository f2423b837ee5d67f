// Paths, each with a text (a file's digest), held flat in path order: a
// manifest of a hundred thousand files is two arrays rather than as many
// tree nodes and strings, built and let go of at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::session {

class PathTable {
 public:
  struct Entry {
    std::string_view path;
    std::string_view text;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;

    Iterator() = default;
    Iterator(const PathTable* table, std::size_t at) : table_(table), at_(at) {}
    Entry operator*() const { return (*table_)[at_]; }
    Entry operator[](difference_type n) const { return (*table_)[at_ + static_cast<std::size_t>(n)]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) { return Iterator(table_, at_++); }
    Iterator& operator--() {
      --at_;
      return *this;
    }
    Iterator operator--(int) { return Iterator(table_, at_--); }
    Iterator& operator+=(difference_type n) {
      at_ += static_cast<std::size_t>(n);
      return *this;
    }
    Iterator& operator-=(difference_type n) {
      at_ -= static_cast<std::size_t>(n);
      return *this;
    }
    friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.at_ <=> b.at_; }
    std::size_t index() const { return at_; }

   private:
    const PathTable* table_ = nullptr;
    std::size_t at_ = 0;
  };

  PathTable() = default;
  // In any order; of a path given twice the last text stays.
  PathTable(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, slots_.size()); }
  Entry operator[](std::size_t i) const;

  // Where `path` is, or where it would go.
  std::size_t lower_bound(std::string_view path) const;
  std::optional<std::size_t> find(std::string_view path) const;
  bool contains(std::string_view path) const { return find(path).has_value(); }
  // The text at `path`; std::out_of_range when there is none.
  std::string_view at(std::string_view path) const;

  // Room for `entries` entries of `bytes` bytes of paths and texts in all.
  void reserve(std::size_t entries, std::size_t bytes);
  // After the last entry. Given in path order the table stays in order;
  // otherwise `sort` must follow before it is read.
  void add(std::string_view path, std::string_view text);
  // Puts what `add` gave out of order in path order; of a path given twice
  // the last text stays.
  void sort();
  // Adds or replaces in place, keeping the order (a search, and a shift of
  // what follows: for a few entries, not for building a table).
  void insert_or_assign(std::string_view path, std::string_view text);
  // Gives the entry at `i` the text `text`.
  void set_text(std::size_t i, std::string_view text);

  friend bool operator==(const PathTable& a, const PathTable& b);

 private:
  struct Slot {
    std::uint32_t path_at, path_size, text_at, text_size;
  };
  std::string_view path_of(const Slot& s) const { return {bytes_.data() + s.path_at, s.path_size}; }
  std::uint32_t append(std::string_view bytes);

  std::vector<Slot> slots_;
  std::string bytes_;
  bool sorted_ = true;
};

}  // namespace quorvel::session
