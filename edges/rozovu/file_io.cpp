/*
 * Reads files into memory under a size limit and creates private directories. System errors come
 * back as errno values in the results instead of exceptions, with 0 for success, and the Fd
 * wrapper closes the file on every return.
 */
#include "edges/rozovu/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "edges/crypto/sha256.hpp"
#include "edges/files/fd.hpp"

namespace quorvel::rozovu {
namespace {

using edges::Fd;

// Appends until `limit` or the end of the file; bytes read before an error stay in `out`. An
// interrupted read is retried.
int read_all(int fd, std::size_t limit, std::string& out) {
  char buf[65536];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

FileRead read_capped(const std::string& path, std::size_t cap, WithDigest digest) {
  FileRead r;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) {
    r.err = errno;
    return r;
  }
  r.opened = true;
  if (digest == WithDigest::Yes) {
    struct stat st {};
    const bool sized = ::fstat(f.get(), &st) == 0 && st.st_size > 0;
    // Asking for one byte more than the cap reveals a larger file without reading it all: with a
    // cap of 10, a 25-byte file yields 11 bytes and is reported as over.
    r.err = edges::read_hashed(f.get(), sized ? static_cast<std::uint64_t>(st.st_size) : 0, cap + 1, r.bytes, r.sha256);
  } else {
    r.err = read_all(f.get(), cap + 1, r.bytes);
  }
  if (r.err == 0 && r.bytes.size() > cap) {
    r.over_cap = true;
    r.bytes.clear();
    r.sha256.clear();
  }
  return r;
}

StrictRead read_strict(const std::string& path) {
  StrictRead r;
  // Non-blocking, because opening a FIFO without a writer would otherwise hang before its type can
  // be checked. The checks below use the open descriptor, so they concern the very file that is
  // read.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (f.get() < 0) {
    if (errno == ELOOP) r.refused = "a link";
    else r.err = errno;
    return r;
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) {
    r.err = errno;
    return r;
  }
  if (!S_ISREG(st.st_mode)) r.refused = "not a regular file";
  else if (st.st_uid != ::geteuid()) r.refused = "owned by another user";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) r.refused = "writable by group or others";
  if (!r.refused.empty()) return r;
  // Back to blocking reads for a regular file.
  ::fcntl(f.get(), F_SETFL, ::fcntl(f.get(), F_GETFL) & ~O_NONBLOCK);
  r.err = edges::read_hashed(f.get(), static_cast<std::uint64_t>(st.st_size), (std::size_t{64} << 20) + 1, r.bytes,
                             r.sha256);
  return r;
}

int create_private_dirs(const std::string& dir) {
  if (dir.empty()) return ENOENT;
  std::string partial;
  std::size_t at = 0;
  while (at != std::string::npos) {
    // Starting one past the last slash skips a leading one: "/a/b" gives "/a", then "/a/b".
    at = dir.find('/', at + 1);
    partial = dir.substr(0, at);
    if (partial.empty()) continue;
    // Existing directories keep their mode. EEXIST also covers a plain file, hence the final
    // check.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return 0;
}

}  // namespace quorvel::rozovu
