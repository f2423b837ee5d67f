/*
 * Fills a buffer from getrandom in bounded pieces, carrying on after short reads and interrupting
 * signals and returning an error on any other failure.
 */
#include "edges/system/os_entropy.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace quorvel::edges {

// A 600-byte buffer takes requests of 256, 256 and 88 bytes; an empty one succeeds without a call.
// After an error the buffer may be partly filled.
Result<void> OsEntropy::fill(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::size_t want = std::min(kMaxChunk, buffer.size() - done);
    errno = 0;
    const ssize_t got = getrandom(buffer.data() + done, want, 0);
    if (got < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      std::string why = err > 0 ? std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"
                                : std::string("errno: did not return a positive value");
      return Error(ErrorKind::Unexpected, "the OS random pool is unavailable: " + why);
    }
    if (static_cast<std::size_t>(got) > want)
      return Error(ErrorKind::Unexpected, "the OS random pool is unavailable: unexpected situation");
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace quorvel::edges
