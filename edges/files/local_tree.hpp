// The local tree a sync sends: walked without following links, under the
// daemon's upload budgets, and hashed into a Manifest.
#pragma once

#include <filesystem>
#include <functional>

#include "domain/result.hpp"
#include "domain/session/manifest.hpp"
#include "domain/session/tree_shape.hpp"
#include "edges/files/stat_cache.hpp"

namespace quorvel::edges {

// Entries named ".git", "target", "node_modules" or ".venv" are left out at
// every depth; sockets, FIFOs and devices are skipped; more than 100,000
// members or more than 512 MiB of file bytes are refused at the entry that
// crosses the budget, and a name sync cannot carry both ways (not UTF-8, a
// backslash) where the walk meets it. Files are opened without following
// links, checked to be regular files still (so a FIFO swapped in never
// blocks) and hashed in 64 KiB reads. Without `hash` the files are listed
// with empty digests (a pass with nothing to compare takes them from the
// packing instead).
// A file whose digest `known` remembers and can trust is not read again;
// every file's digest is remembered in `seen`, when given. `shape`, when
// given, receives every member's kind, each file's size and each link's
// target as the walk found them (what the manifest records).
Result<session::Manifest> scan_tree(const std::filesystem::path& root, bool hash = true,
                                    const StatCache* known = nullptr, StatCache* seen = nullptr,
                                    session::TreeShape* shape = nullptr);
// The same, with the remembered digests given by `load`, called once (when
// hashing) on the calling thread while the walk's other threads list.
Result<session::Manifest> scan_tree(const std::filesystem::path& root, bool hash,
                                    const std::function<const StatCache*()>& load, StatCache* seen,
                                    session::TreeShape* shape = nullptr);

}  // namespace quorvel::edges
