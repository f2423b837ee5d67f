// The transport connections of the HTTP client, plain or TLS, and the pool
// that keeps idle ones for reuse. Internal to the HTTP client: include it
// only from its .cpp files.
#pragma once

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "edges/http/tls_socket.hpp"

namespace quorvel::edges::http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// One transport connection, plain or TLS, usable as a Beast stream.
class Conn {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit Conn(asio::io_context& io) : sock(io) {}

  executor_type get_executor() { return sock.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls)
            tls->async_read_some(b, std::move(handler));
          else
            sock.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls)
            tls->async_write_some(b, std::move(handler));
          else
            sock.async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

  // Reads what is there without waiting: the socket is in non-blocking mode,
  // so an empty one fails with would_block.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    return tls ? tls->read_some(buffers, ec) : sock.read_some(buffers, ec);
  }
  // The same, into memory that will not be read again soon (a plain socket
  // has no copy of its own to spare the caches).
  std::size_t read_some_uncached(std::span<char> into, error_code& ec) {
    return tls ? tls->read_some_uncached(into, ec) : sock.read_some(asio::buffer(into.data(), into.size()), ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // False when the peer closed the idle connection or sent something unasked
  // (a TLS alert, stray bytes): it cannot carry another request.
  bool idle_and_open() {
    if (!sock.is_open()) return false;
    if (tls && SSL_has_pending(tls->native_handle())) return false;
    char byte;
    ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  tcp::socket sock;
  std::unique_ptr<TlsSocket> tls;  // destroyed before the socket
  beast::flat_buffer buffer;
  SteadyClock::time_point idle_since;
};

class Pool {
 public:
  explicit Pool(std::size_t max_per_key) : max_per_key_(max_per_key) {}

  // The most recently used live connection for `key`, or null.
  std::unique_ptr<Conn> take(const std::string& key);

  void put(const std::string& key, std::unique_ptr<Conn> conn);

 private:
  std::size_t max_per_key_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
};

}  // namespace quorvel::edges::http1
