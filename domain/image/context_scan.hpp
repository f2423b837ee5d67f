// The build context as its walk lists it: which files the artifact carries,
// with their modes and sizes and the device and inode the walk saw, so the
// read that follows takes exactly those files and nothing swapped in later.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/result.hpp"

namespace quorvel::image {

// The size ceiling of one build context: S3's single PutObject.
inline constexpr std::uint64_t kContextCeilingBytes = 5368709120ULL;

// 0755 when any execute bit is set, else 0644.
constexpr std::uint32_t entry_mode(std::uint32_t permissions) { return (permissions & 0111) ? 0755 : 0644; }

struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct ContextFile {
  std::string path;  // relative, "/"-separated, valid UTF-8
  std::uint32_t mode = 0644;
  std::uint64_t size = 0;  // as counted by the walk
  FileIdentity identity;
};

struct ContextDir {
  std::string path;  // relative; "" for the root
  FileIdentity identity;
};

struct ContextScan {
  std::string root;                // the context directory as the caller passed it
  std::vector<ContextFile> files;  // sorted by path, byte order
  std::vector<ContextDir> dirs;    // every directory the walk entered, root first
  std::vector<std::string> warnings;

  std::uint64_t total_bytes() const;
};

// The entry-name rules, then the byte-order sort and the duplicate check:
// a path that is not relative "/"-separated segments (none empty, "." or "..",
// no backslash), the reserved root names "rozovu" and "Dockerfile", and a path
// named twice are refused (InvalidArg).
Result<void> check_and_sort_entries(std::vector<ContextFile>& files);

}  // namespace quorvel::image
