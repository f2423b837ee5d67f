/*
 * Splits archive member names at "/" and judges them by whole components, so "a..b" and ".github"
 * are ordinary names.
 */
#include "domain/session/member_path.hpp"

namespace quorvel::session {
namespace {

template <class F>
void for_each_component(std::string_view name, F f) {
  std::size_t start = 0;
  // The bound is inclusive so that a trailing "/" yields a last empty component; the step past the
  // end stops the loop.
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    f(name.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

// The views point into name, which must outlive them. "/a/./b" gives a and b; "a/../b" gives none.
std::optional<std::vector<std::string_view>> member_components(std::string_view name) {
  std::vector<std::string_view> parts;
  bool climbs = false;
  for_each_component(name, [&](std::string_view part) {
    if (part == "..") climbs = true;
    if (!part.empty() && part != ".") parts.push_back(part);
  });
  if (climbs || parts.empty()) return std::nullopt;
  return parts;
}

bool has_git_component(std::string_view name) {
  bool found = false;
  for_each_component(name, [&](std::string_view part) { found = found || part == ".git"; });
  return found;
}

}  // namespace quorvel::session
