// Files replaced whole or not at all: the new bytes go to a temporary beside
// the destination, which is then renamed over it.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::edges {

// Writes every byte, again after a signal; 0 or the errno.
int write_all(int fd, std::string_view bytes);

// Flushes a file's bytes, or a directory's entries, to stable storage; 0 or
// the errno.
int sync_to_disk(int fd);

// Whether a replacement is flushed to disk (the temporary's bytes before the
// rename, the directory after it) so that it outlasts a crash. A cache whose
// reader detects damage can skip the cost.
enum class Flush { Yes, No };

struct TemporaryFile {
  int err = 0;  // 0, or the errno of the failure (nothing is left behind then)
  std::string path;
};

// A new file in `dir` named ".{name}.{16 random hex}.tmp": hidden, never
// ending in `name`'s own extension, created exclusively and never through a
// link, with `mode` whatever the umask; holding `bytes`, flushed when asked,
// and closed.
TemporaryFile write_temporary(const std::string& dir, std::string_view name, std::string_view bytes, unsigned mode,
                              Flush flush);

// Links an open file that has no name yet (see staged_file.hpp) into `dir`
// under a name as write_temporary gives, with `mode` whatever the umask,
// flushed when asked.
TemporaryFile link_temporary(int fd, const std::string& dir, std::string_view name, unsigned mode, Flush flush);

// rename(from, to), then the directory flushed when asked; 0 or the errno.
int rename_into_place(const std::string& from, const std::string& to, const std::string& dir, Flush flush);

// "{dir}/{name}" replaced by `bytes` through a temporary (removed again on
// failure); 0 or the errno.
int replace_file(const std::string& dir, std::string_view name, std::string_view bytes, unsigned mode, Flush flush);

}  // namespace quorvel::edges
