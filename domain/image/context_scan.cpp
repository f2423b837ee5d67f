/*
 * Validates and orders the file list of a build context before it becomes zip entries, and adds up
 * its size. Names are judged first, and only then is the list sorted in place, which puts equal
 * paths side by side for the duplicate check.
 */
#include "domain/image/context_scan.hpp"

#include <algorithm>

#include "domain/text.hpp"

namespace quorvel::image {

std::uint64_t ContextScan::total_bytes() const {
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}

namespace {

// Walks the path one segment at a time. "/a" fails on its first character, "a//b" on an empty
// middle segment and "a/" on an empty last one, while "a/b" passes.
bool valid_entry_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

Result<void> check_and_sort_entries(std::vector<ContextFile>& files) {
  for (const auto& f : files) {
    if (!valid_entry_path(f.path)) {
      return Error::invalid_arg(quote(f.path) +
                                " is not a build context entry name: it must be a relative path of `/`-separated "
                                "segments, none empty, `.` or `..`, and no backslash.");
    }
    // Only the exact root name is reserved, so "bin/rozovu" is accepted.
    if (f.path == "rozovu") {
      return Error::invalid_arg(
          "the build context has a file named \"rozovu\" at its root, which would replace the daemon entry the "
          "artifact carries. Rename it or exclude it in .dockerignore.");
    }
    if (f.path == "Dockerfile") {
      return Error::invalid_arg(
          "a build context entry named \"Dockerfile\" at the root would replace the artifact's Dockerfile; the "
          "Dockerfile is passed on its own.");
    }
  }
  // The duplicate loop compares neighbours only, so it depends on this sort.
  std::sort(files.begin(), files.end(), [](const ContextFile& a, const ContextFile& b) { return a.path < b.path; });
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (files[i].path == files[i - 1].path) {
      return Error::invalid_arg("the build context names " + quote(files[i].path) +
                                " twice; a zip entry name is unique.");
    }
  }
  return {};
}

}  // namespace quorvel::image
