// File reads of daemon provisioning: capped reads, and reads that refuse
// links and foreign or loosely-permitted files. (Its writes land through
// edges/files/atomic_file.)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::rozovu {

// "{strerror} (os error {n})"
std::string os_error_text(int err);

struct FileRead {
  int err = 0;  // 0: read; else the errno of the failure
  std::string bytes;
  std::string sha256;  // lowercase hex of `bytes`, taken as they were read, when asked for
  bool over_cap = false;
  bool opened = false;  // the failure happened after opening
};

// Reads at most cap + 1 bytes of the file (links followed), with their
// SHA-256 when asked for.
enum class WithDigest { No, Yes };
FileRead read_capped(const std::string& path, std::size_t cap, WithDigest digest);

// Reads a file that must be a regular file, not a link (O_NOFOLLOW), owned by
// this user and writable by no one else. `refused` says why one was not
// accepted ("a link", "not a regular file", "owned by another user",
// "writable by group or others"); err is then 0. `sha256` is the lowercase
// hex digest of `bytes`, taken as they were read.
struct StrictRead {
  int err = 0;
  std::string refused;
  std::string bytes;
  std::string sha256;
};
StrictRead read_strict(const std::string& path);

// Creates the directory and its parents, each new one with mode 0700; 0 or the errno.
int create_private_dirs(const std::string& dir);

}  // namespace quorvel::rozovu
