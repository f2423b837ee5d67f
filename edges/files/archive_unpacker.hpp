// The system ArchiveSink: libarchive reads the tar stream on a thread of its
// own, fed through a bounded queue of pieces, and each selected member is
// written under the local directory through directory descriptors opened
// without following links.
#pragma once

#include <filesystem>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/ports/workspace.hpp"

namespace quorvel::edges {

Result<std::unique_ptr<ArchiveSink>> make_archive_unpacker(std::filesystem::path local_dir,
                                                           std::vector<session::Glob> globs);

}  // namespace quorvel::edges
