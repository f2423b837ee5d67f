#include "domain/session/manifest.hpp"

#include <tuple>
#include <vector>

#include "domain/json/reader.hpp"
#include "domain/json/writer.hpp"

namespace quorvel::json {

// An object of paths to texts, straight into the table: a manifest of a
// hundred thousand files is read without a node or a string for each. A
// repeated key keeps its last value, as in a map.
template <>
struct ValueReader<session::PathTable> {
  static bool read(Reader& r, session::PathTable& out) {
    out = session::PathTable();
    std::string value;
    const bool read = detail::read_map(r, [&](const std::string& key) {
      if (!read_value(r, value)) return false;
      out.add(key, value);
      return true;
    });
    if (!read) return false;
    out.sort();
    return true;
  }
};

}  // namespace quorvel::json

namespace quorvel::session {
namespace {

struct ManifestWire {
  std::uint32_t version = 0;
  PathTable files;
  std::map<std::string, std::string> symlinks;
  std::set<std::string> dirs;
  static constexpr std::string_view kJsonName = "Manifest";
  static constexpr auto json_members() {
    using T = ManifestWire;
    using json::member;
    return std::tuple{member("version", &T::version), member("files", &T::files), member("symlinks", &T::symlinks),
                      member("dirs", &T::dirs)};
  }
};

}  // namespace

Manifest::Kind Manifest::kind_of(const std::string& path) const {
  if (files.contains(path)) return Kind::File;
  if (symlinks.contains(path)) return Kind::Symlink;
  if (dirs.contains(path)) return Kind::Dir;
  return Kind::Absent;
}

std::string manifest_json(const Manifest& manifest) {
  json::Writer w;
  // Room for the usual entry at once (a digest, quotes and a path of some
  // length) rather than growing through copies of a text of megabytes.
  w.reserve(64 + manifest.files.size() * 128 + manifest.symlinks.size() * 96 + manifest.dirs.size() * 48);
  w.begin_object();
  w.number_member("version", manifest.version);
  w.key("files").begin_object();
  for (const auto& [path, digest] : manifest.files) w.text_member(path, digest);
  w.end_object();
  w.text_map_member("symlinks", manifest.symlinks);
  const std::vector<std::string> dirs(manifest.dirs.begin(), manifest.dirs.end());
  w.text_list_member("dirs", dirs);
  w.end_object();
  return w.take();
}

std::optional<Manifest> parse_manifest(std::string_view bytes) {
  auto wire = json::decode<ManifestWire>(bytes);
  if (!wire.ok()) return std::nullopt;
  Manifest m;
  m.version = wire->version;
  m.files = std::move(wire->files);
  m.symlinks = std::move(wire->symlinks);
  m.dirs = std::move(wire->dirs);
  return m;
}

}  // namespace quorvel::session
