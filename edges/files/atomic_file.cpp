#include "edges/files/atomic_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "domain/hex.hpp"
#include "edges/files/fd.hpp"

namespace quorvel::edges {
namespace {

// Attempts at a fresh temporary name before giving up on EEXIST.
constexpr int kNameAttempts = 16;

std::string temporary_name(std::string_view name) {
  std::uint8_t bytes[8] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // No randomness to be had: the process and a count still tell this
    // name from the ones tried before it.
    static std::atomic<std::uint64_t> count{0};
    const std::uint64_t mixed = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++count;
    std::memcpy(bytes, &mixed, sizeof bytes);
  }
  return "." + std::string(name) + "." + hex::encode(bytes) + ".tmp";
}

// The directory's entries flushed, so that a rename in it outlasts a crash.
int flush_directory(const std::string& dir) {
  const Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return errno;
  const int err = sync_to_disk(d.get());
  return err == EINVAL ? 0 : err;  // a file system that cannot flush a directory
}

// Takes a fresh temporary name in `dir` for `name` with `take(path)` (true
// when it made the file there; false with errno set when not), trying again
// while the name was taken by another. 0 with `path` set, or the errno with
// `path` empty.
template <class Take>
int take_temporary_name(const std::string& dir, std::string_view name, std::string& path, Take take) {
  for (int attempt = 0;; ++attempt) {
    path = dir + "/" + temporary_name(name);
    if (take(path)) return 0;
    if (errno != EEXIST || attempt + 1 == kNameAttempts) {
      const int err = errno;
      path.clear();
      return err;
    }
  }
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress: never loop on it
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int sync_to_disk(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    const int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    const int rc = ::fsync(fd);
#endif
    if (rc == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

TemporaryFile write_temporary(const std::string& dir, std::string_view name, std::string_view bytes, unsigned mode,
                              Flush flush) {
  TemporaryFile out;
  Fd file;
  out.err = take_temporary_name(dir, name, out.path, [&](const std::string& path) {
    file = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    return static_cast<bool>(file);
  });
  if (out.err != 0) return out;
  int err = ::fchmod(file.get(), mode) == 0 ? 0 : errno;  // the umask may have narrowed it
  if (err == 0) err = write_all(file.get(), bytes);
  if (err == 0 && flush == Flush::Yes) err = sync_to_disk(file.get());
  if (err == 0) err = file.close();
  if (err != 0) {
    ::unlink(out.path.c_str());
    out.err = err;
    out.path.clear();
  }
  return out;
}

TemporaryFile link_temporary(int fd, const std::string& dir, std::string_view name, unsigned mode, Flush flush) {
  TemporaryFile out;
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
  if (err == 0 && flush == Flush::Yes) err = sync_to_disk(fd);
  // The link through /proc needs no privilege, unlike one through the
  // descriptor itself (AT_EMPTY_PATH).
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (err == 0) {
    err = take_temporary_name(dir, name, out.path, [&](const std::string& path) {
      return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
    });
  }
  out.err = err;
  return out;
}

int rename_into_place(const std::string& from, const std::string& to, const std::string& dir, Flush flush) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return flush == Flush::Yes ? flush_directory(dir) : 0;
}

int replace_file(const std::string& dir, std::string_view name, std::string_view bytes, unsigned mode, Flush flush) {
  const TemporaryFile temporary = write_temporary(dir, name, bytes, mode, flush);
  if (temporary.err != 0) return temporary.err;
  const std::string to = dir + "/" + std::string(name);
  if (::rename(temporary.path.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.path.c_str());
    return err;
  }
  return flush == Flush::Yes ? flush_directory(dir) : 0;
}

}  // namespace quorvel::edges
