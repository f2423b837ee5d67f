/*
 * Renders a downloaded file for display and words the count of files that landed before a download
 * failed.
 */
#include "domain/session/downloaded_file.hpp"

#include "domain/text.hpp"

namespace quorvel::session {

std::string DownloadedFile::repr() const {
  return "DownloadedFile(path=" + quote(path) + ", size=" + std::to_string(size) + ")";
}

std::string files_landed_text(std::size_t files) {
  return std::to_string(files) + (files == 1 ? " file" : " files") + " landed before it";
}

}  // namespace quorvel::session
