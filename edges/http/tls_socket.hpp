// TLS over a connected non-blocking socket, with OpenSSL reading and
// writing the socket itself. Internal to the HTTP client: include it only
// from its .cpp files.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "edges/net/asio_forward.hpp"

struct ssl_st;      // OpenSSL's SSL
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace quorvel::edges::http1 {

// TLS over a connected non-blocking socket, OpenSSL reading and writing the
// socket itself, holding no buffers of its own (an idle connection keeps
// none at all, with SSL_MODE_RELEASE_BUFFERS). Each asynchronous operation
// tries at once, waits for the socket as OpenSSL asks and tries again; a
// result found at once is posted, never handed over inline.
class TlsSocket {
 public:
  TlsSocket(net::TcpSocket& sock, ssl_ctx_st* context);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  ssl_st* native_handle() { return ssl_.get(); }

  void async_handshake(net::DoneHandler handler);
  void async_read_some(std::span<char> into, net::IoHandler handler);
  void async_write_some(std::span<const char> from, net::IoHandler handler);

  // How much OpenSSL reads from the socket at once (at least a whole
  // record), from when it next takes a read buffer: it lets go of its
  // buffer whenever it has handed over all it read.
  void read_ahead(std::size_t bytes);

  // What OpenSSL can give without waiting; would_block when nothing.
  std::size_t read_some(std::span<char> into, net::ErrorCode& ec);

  // As read_some, into memory that will not be read again soon: OpenSSL
  // copies out of its record buffer into one that stays in the cache, and
  // the plaintext goes on from there past the caches (see copy_uncached).
  std::size_t read_some_uncached(std::span<char> into, net::ErrorCode& ec);

 private:
  struct Handshake {};
  struct Read {};
  struct Write {};
  template <class Kind>
  struct Step;
  struct Free {
    void operator()(ssl_st* ssl) const;
  };

  // One try of the operation: done (no error), would_block, or the failure.
  template <class Kind>
  net::ErrorCode attempt(Kind, void* data, std::size_t size, std::size_t& done);

  net::TcpSocket& sock_;
  std::unique_ptr<ssl_st, Free> ssl_;
  bool wants_write_ = false;
};

}  // namespace quorvel::edges::http1
