// The path rules of outside names: where a tar member lands under the local
// directory and whether it has a ".git" component, which stale paths of the
// guest's manifest a sync may remove, the build context's entry names, and
// the component order of packed members. Each rule is checked against a
// reference written here from its statement, and the safety each one exists
// for against the standard library's own lexical normalisation: a member's
// components, or a path let through, stay strictly inside their directory.
//
// The input is two names separated by a NUL byte (tar names hold none).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/image/context_scan.hpp"
#include "domain/session/member_path.hpp"
#include "domain/session/sync_plan.hpp"

namespace {

using namespace quorvel;

// Every "/"-separated piece, empty ones included ("" is one empty piece).
std::vector<std::string_view> pieces(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(name.substr(start));
      return out;
    }
    out.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(p);
  }
  return out;
}

// `relative` put under `root` and normalised stays strictly inside it, as
// the very same path.
void stays_inside(const std::filesystem::path& root, const std::string& relative) {
  const std::filesystem::path normal = (root / relative).lexically_normal();
  const std::filesystem::path back = normal.lexically_relative(root);
  if (back.empty() || back == "." || *back.begin() == ".." || back.is_absolute()) std::abort();
  if (back.generic_string() != relative) std::abort();
}

image::ContextFile entry_named(std::string_view name) {
  image::ContextFile f;
  f.path = std::string(name);
  return f;
}

void single(std::string_view name) {
  const std::vector<std::string_view> all = pieces(name);

  // A member: "" and "." pieces dropped, none with a ".." piece or with nothing left.
  std::vector<std::string_view> kept;
  bool climbs = false;
  for (auto p : all) {
    if (p == "..") climbs = true;
    if (!p.empty() && p != ".") kept.push_back(p);
  }
  auto parts = session::member_components(name);
  if (parts.has_value() != (!climbs && !kept.empty())) std::abort();
  if (parts) {
    if (*parts != kept) std::abort();
    for (auto p : *parts)
      if (p.data() < name.data() || p.data() + p.size() > name.data() + name.size()) std::abort();
    stays_inside("/scratch/dest", joined(*parts));
  }

  const bool git = std::find(all.begin(), all.end(), std::string_view(".git")) != all.end();
  if (session::has_git_component(name) != git) std::abort();

  // A plain relative path: not empty, not absolute, no backslash, no empty,
  // "." or ".." piece.
  bool plain = !name.empty() && name.find('\\') == std::string_view::npos;
  for (auto p : all) plain = plain && !p.empty() && p != "." && p != "..";
  if (session::is_plain_relative_path(name) != plain) std::abort();
  if (plain) stays_inside("/workspace", std::string(name));

  // A build context entry: a plain path that names neither root entry of the artifact.
  std::vector<image::ContextFile> one{entry_named(name)};
  const bool entry = plain && name != "rozovu" && name != "Dockerfile";
  if (image::check_and_sort_entries(one).ok() != entry) std::abort();
  std::vector<image::ContextFile> twice{entry_named(name), entry_named(name)};
  if (image::check_and_sort_entries(twice).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view a = input.substr(0, nul);
  std::string_view b = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  b = b.substr(0, b.find('\0'));
  single(a);
  single(b);

  // Component order: the names' pieces compared one by one.
  const auto pa = pieces(a), pb = pieces(b);
  const bool less = std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
  if (session::component_less(a, b) != less) std::abort();
  if (session::component_less(a, a)) std::abort();

  // Two distinct good entries are both kept, sorted by their bytes.
  std::vector<image::ContextFile> two{entry_named(a), entry_named(b)};
  auto checked = image::check_and_sort_entries(two);
  if (checked.ok() && !(two[0].path < two[1].path)) std::abort();
  return 0;
}
