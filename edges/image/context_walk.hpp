// Reading a build context from disk, safely against a tree that changes
// underneath: the walk goes by directory descriptor (openat with O_NOFOLLOW,
// O_NONBLOCK, O_DIRECTORY for directories), and every file and directory
// opened later must be the type, device and inode the walk listed. A link
// swapped in is refused, never followed; a FIFO swapped in never blocks; no
// path is resolved again from anywhere but its listed parent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/image/context_scan.hpp"
#include "domain/image/project_files.hpp"
#include "domain/result.hpp"

namespace quorvel::edges {

// The largest ignore file read; a bigger one is refused.
inline constexpr std::size_t kIgnoreFileMaxBytes = 1 << 20;

// Walks `context_dir`: the ignore file honoured, links and special files
// skipped with one warning each, names checked, sizes counted against the
// ceiling. Nothing but the ignore file is read. Refusals are InvalidArg.
Result<image::ContextScan> walk_build_context(const std::string& context_dir);

// Reads every listed file once, in path order, and hands its bytes to
// `visit` (valid until it returns). A file is read up to its counted size and
// one byte more; another size, type or identity refuses "could not read {}:
// it changed while the build context was read". The first failure of a read
// or of `visit` ends the pass.
using ContextVisitor = std::function<Result<void>(const image::ContextFile&, std::string_view bytes)>;
Result<void> read_build_context(const image::ContextScan& scan, const ContextVisitor& visit);

// The one manifest+lockfile pair of a project directory (Precondition
// refusals); none without a directory.
Result<std::optional<image::ProjectFiles>> check_dependency_files(const std::optional<std::string>& project_dir);

}  // namespace quorvel::edges
