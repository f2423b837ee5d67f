// One transport connection of the HTTP client, plain or TLS: its socket, the
// TLS layer over it once started, and the buffer its responses are read
// through. Internal to the HTTP client: include it only from its .cpp files.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

#include "edges/net/asio_forward.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace quorvel::edges::http1 {

class TlsSocket;
using SteadyClock = std::chrono::steady_clock;

class Conn {
 public:
  explicit Conn(boost::asio::io_context& io);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  net::TcpSocket& sock() { return *sock_; }
  net::FlatBuffer& buffer() { return *buffer_; }
  // The TLS layer, once started; null on a plain connection.
  TlsSocket* tls() { return tls_.get(); }
  // Puts TLS over the connected socket; the handshake is the caller's.
  TlsSocket& start_tls(ssl_ctx_st* context);

  void async_read_some(std::span<char> into, net::IoHandler handler);
  // Writes some of the first few buffers of `from`: a plain socket takes them
  // in one call, TLS the first that is not empty.
  void async_write_some(std::span<const std::span<const char>> from, net::IoHandler handler);

  // Reads what is there without waiting: the socket is in non-blocking mode,
  // so an empty one fails with would_block.
  std::size_t read_some(std::span<char> into, net::ErrorCode& ec);
  // The same, into memory that will not be read again soon (a plain socket
  // has no copy of its own to spare the caches).
  std::size_t read_some_uncached(std::span<char> into, net::ErrorCode& ec);

  // How much a TLS connection reads from its socket at once, from its next
  // read that starts on an empty buffer (see TlsSocket::read_ahead).
  void read_ahead(std::size_t bytes);

  // False when the peer closed the idle connection or sent something unasked
  // (a TLS alert, stray bytes): it cannot carry another request.
  bool idle_and_open();

  SteadyClock::time_point idle_since;

 private:
  std::unique_ptr<net::TcpSocket> sock_;
  std::unique_ptr<TlsSocket> tls_;  // destroyed before the socket
  std::unique_ptr<net::FlatBuffer> buffer_;
};

}  // namespace quorvel::edges::http1
