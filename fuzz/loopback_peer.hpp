// The fuzz targets' loopback peers: a listener on 127.0.0.1 and the socket
// calls their connection threads make. The calls go on through
// interruptions by signals: libFuzzer's own timer signal lands on any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quorvel::fuzzing {

// A listening socket on 127.0.0.1 at a port of the kernel's choosing, stored
// in `port`; aborts when there is none.
inline int open_loopback_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
    std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Writes all of `data`; false once the peer has gone.
inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether `fd` has something to read (or has ended) within `wait_ms`.
inline bool readable(int fd, int wait_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// What `fd` has to read, at most `size` bytes: 0 at its end, -1 on a failure.
inline ssize_t receive_some(int fd, char* into, std::size_t size) {
  ssize_t n;
  do n = ::recv(fd, into, size, 0);
  while (n < 0 && errno == EINTR);
  return n;
}

// Reads into `buffer`; false once the connection has ended or `wait_ms` passed.
inline bool receive(int fd, std::string& buffer, int wait_ms) {
  if (!readable(fd, wait_ms)) return false;
  char chunk[4096];
  const ssize_t n = receive_some(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace quorvel::fuzzing
