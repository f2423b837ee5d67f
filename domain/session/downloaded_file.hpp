// One file download_dir wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel::session {

struct DownloadedFile {
  std::string path;  // the path written, relative to the local directory
  std::uint64_t size = 0;  // bytes written

  // "DownloadedFile(path=\"a/b.txt\", size=3)".
  std::string repr() const;
  friend bool operator==(const DownloadedFile&, const DownloadedFile&) = default;
};

// "{n} files landed before it" ("1 file"): what a failed download_dir adds
// to its error.
std::string files_landed_text(std::size_t files);

}  // namespace quorvel::session
