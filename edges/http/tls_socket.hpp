// TLS over a connected non-blocking socket, with OpenSSL reading and
// writing the socket itself, usable as a Beast stream. Internal to the HTTP
// client: include it only from its .cpp files.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "edges/system/uncached_copy.hpp"

namespace quorvel::edges::http1 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The most plaintext one TLS record carries.
inline constexpr std::size_t kRecordPlaintext = 16 * 1024;

// The BIO method of a TlsSocket's connection: a socket that never raises
// SIGPIPE.
const BIO_METHOD* socket_bio_method();

// The error of an OpenSSL call that failed with `ssl_error`; would_block
// when it waits for the socket. An end without close_notify is
// stream_truncated, as asio's TLS stream reports it.
error_code tls_error(int ssl_error, int saved_errno);

// TLS over a connected non-blocking socket, OpenSSL reading and writing the
// socket itself: usable as a Beast stream, and holding no buffers of its own
// (an idle connection keeps none at all, with SSL_MODE_RELEASE_BUFFERS).
class TlsSocket {
 public:
  TlsSocket(tcp::socket& sock, SSL_CTX* context) : sock_(sock), ssl_(SSL_new(context)) {
    BIO* bio = ssl_ ? BIO_new(socket_bio_method()) : nullptr;
    if (bio == nullptr) throw std::runtime_error("could not set up a TLS connection");
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(sock.native_handle())));
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_connect_state(ssl_.get());
  }

  SSL* native_handle() { return ssl_.get(); }

  template <class Token>
  auto async_handshake(Token&& token) {
    return asio::async_compose<Token, void(error_code)>(Step<Handshake>{this, nullptr, 0}, token, sock_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    auto b = first_buffer<asio::mutable_buffer>(buffers);
    return asio::async_compose<Token, void(error_code, std::size_t)>(Step<Read>{this, b.data(), b.size()}, token,
                                                                     sock_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    auto b = first_buffer<asio::const_buffer>(buffers);
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        Step<Write>{this, const_cast<void*>(b.data()), b.size()}, token, sock_);
  }

  // What OpenSSL can give without waiting; would_block when nothing.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    auto b = first_buffer<asio::mutable_buffer>(buffers);
    std::size_t n = 0;
    ec = attempt(Read{}, b.data(), b.size(), n);
    return n;
  }

  // As read_some, into memory that will not be read again soon: OpenSSL
  // copies out of its record buffer into one that stays in the cache, and
  // the plaintext goes on from there past the caches (see copy_uncached).
  std::size_t read_some_uncached(std::span<char> into, error_code& ec) {
    alignas(64) thread_local std::array<char, kRecordPlaintext> bounce;
    std::size_t n = 0;
    ec = attempt(Read{}, bounce.data(), std::min(bounce.size(), into.size()), n);
    copy_uncached(into.data(), bounce.data(), n);
    return n;
  }

 private:
  struct Handshake {};
  struct Read {};
  struct Write {};
  static constexpr std::size_t kPending = static_cast<std::size_t>(-1);

  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (Buffer(*it).size() > 0) return Buffer(*it);
    return Buffer();
  }

  // One try of the operation: done (no error), would_block, or the failure.
  template <class Kind>
  error_code attempt(Kind, void* data, std::size_t size, std::size_t& done) {
    done = 0;
    // OpenSSL can say why a call failed only if the thread's error queue was
    // empty before it. It nearly always is, and emptying an empty queue costs
    // about as much as copying a record.
    if (ERR_peek_error() != 0) ERR_clear_error();
    errno = 0;
    int r = 1;
    if constexpr (std::is_same_v<Kind, Handshake>) {
      r = SSL_do_handshake(ssl_.get());
    } else if (size > 0) {
      const std::size_t length = std::min<std::size_t>(size, 1U << 30);
      if constexpr (std::is_same_v<Kind, Read>)
        r = SSL_read_ex(ssl_.get(), data, length, &done);
      else
        r = SSL_write_ex(ssl_.get(), data, length, &done);
    }
    if (r == 1) return {};
    const int saved_errno = errno;
    wants_write_ = SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_WRITE;
    return tls_error(SSL_get_error(ssl_.get(), r), saved_errno);
  }

  // The composed operation: try, wait for the socket as OpenSSL asks, try
  // again. A result found at once is posted, never handed over inline.
  template <class Kind>
  struct Step {
    TlsSocket* self_;
    void* data;
    std::size_t size;
    bool waited = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t posted = kPending) {
      if (posted != kPending) return complete(self, ec, posted);
      if (ec) return complete(self, ec, 0);  // the wait failed (cancelled, closed)
      std::size_t done = 0;
      ec = self_->attempt(Kind{}, data, size, done);
      if (ec == asio::error::would_block) {
        waited = true;
        self_->sock_.async_wait(self_->wants_write_ ? tcp::socket::wait_write : tcp::socket::wait_read,
                                std::move(self));
        return;
      }
      if (waited) return complete(self, ec, done);
      asio::post(asio::append(std::move(self), ec, done));
    }

    template <class Self>
    static void complete(Self& self, error_code ec, std::size_t done) {
      if constexpr (std::is_same_v<Kind, Handshake>)
        self.complete(ec);
      else
        self.complete(ec, done);
    }
  };

  struct Free {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  tcp::socket& sock_;
  std::unique_ptr<SSL, Free> ssl_;
  bool wants_write_ = false;
};

}  // namespace quorvel::edges::http1
