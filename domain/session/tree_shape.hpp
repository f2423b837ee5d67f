// The members of a scanned tree as an archive of them needs them, beyond
// what its manifest says: each member's kind, each regular file's size and
// each link's target as its bytes (the manifest holds it as text), as the
// scan found them. An archive's size is known from them before it is packed.
//
// Held flat, in component order (component_less), the order of an archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::session {

class TreeShape {
 public:
  enum class Kind : std::uint8_t { File, Dir, Link };
  struct Member {
    std::string_view path;
    Kind kind = Kind::File;
    std::uint64_t size = 0;   // a file's
    std::string_view target;  // a link's
  };

  void reserve(std::size_t members, std::size_t bytes);
  // Members come in any order; `seal` puts them in order once all are here.
  void add(std::string_view path, Kind kind, std::uint64_t size = 0, std::string_view target = {});
  void seal();

  std::size_t size() const { return records_.size(); }
  Member operator[](std::size_t i) const;
  // Where the member `path` is, once sealed; none when it is no member.
  std::optional<std::size_t> find(std::string_view path) const;

 private:
  struct Record {
    std::uint64_t size;
    std::uint32_t path_at;  // in bytes_, the target right after the path
    std::uint32_t path_size;
    std::uint32_t target_size;
    Kind kind;
  };
  std::string_view path_of(const Record& r) const { return {bytes_.data() + r.path_at, r.path_size}; }

  std::vector<Record> records_;
  std::string bytes_;
};

}  // namespace quorvel::session
