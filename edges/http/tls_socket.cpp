#include "edges/http/tls_socket.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "edges/system/uncached_copy.hpp"

namespace quorvel::edges::http1 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The most plaintext one TLS record carries.
constexpr std::size_t kRecordPlaintext = 16 * 1024;

// A BIO over a connected non-blocking socket that never raises SIGPIPE.
int bio_write(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return -1;
}

int bio_read(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(length), 0);
  if (n >= 0) return static_cast<int>(n);  // 0: the peer closed
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
  return -1;
}

long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The BIO method of a TlsSocket's connection: a socket that never raises
// SIGPIPE.
const BIO_METHOD* socket_bio_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvel socket");
    if (m == nullptr || BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
        BIO_meth_set_ctrl(m, bio_ctrl) != 1 || BIO_meth_set_create(m, bio_create) != 1)
      throw std::runtime_error("could not set up the TLS socket layer");
    return m;
  }();
  return method;
}

// The error of an OpenSSL call that failed with `ssl_error`; would_block
// when it waits for the socket. An end without close_notify is
// stream_truncated, as asio's TLS stream reports it.
error_code tls_error(int ssl_error, int saved_errno) {
  switch (ssl_error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0)
        return saved_errno == 0 ? error_code(asio::ssl::error::stream_truncated)
                                : error_code(saved_errno, asio::error::get_system_category());
      break;
    default:
      break;
  }
  const unsigned long code = ERR_peek_error();
  if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return asio::ssl::error::stream_truncated;
  }
  return error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
}

}  // namespace

TlsSocket::TlsSocket(tcp::socket& sock, SSL_CTX* context) : sock_(sock), ssl_(SSL_new(context)) {
  BIO* bio = ssl_ ? BIO_new(socket_bio_method()) : nullptr;
  if (bio == nullptr) throw std::runtime_error("could not set up a TLS connection");
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(sock.native_handle())));
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_connect_state(ssl_.get());
}

TlsSocket::~TlsSocket() = default;

void TlsSocket::Free::operator()(SSL* ssl) const { SSL_free(ssl); }

template <class Kind>
error_code TlsSocket::attempt(Kind, void* data, std::size_t size, std::size_t& done) {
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
struct TlsSocket::Step {
  static constexpr std::size_t kPending = static_cast<std::size_t>(-1);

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
    // Through the socket's executor: the handler's own, type-erased, cannot
    // be asked never to run it inline. It still completes on that one.
    asio::post(self_->sock_.get_executor(), asio::append(std::move(self), ec, done));
  }

  template <class Self>
  static void complete(Self& self, error_code ec, std::size_t done) {
    if constexpr (std::is_same_v<Kind, Handshake>)
      self.complete(ec);
    else
      self.complete(ec, done);
  }
};

void TlsSocket::async_handshake(net::DoneHandler handler) {
  asio::async_compose<net::DoneHandler, void(error_code)>(Step<Handshake>{this, nullptr, 0}, handler, sock_);
}

void TlsSocket::async_read_some(std::span<char> into, net::IoHandler handler) {
  asio::async_compose<net::IoHandler, void(error_code, std::size_t)>(Step<Read>{this, into.data(), into.size()},
                                                                     handler, sock_);
}

void TlsSocket::async_write_some(std::span<const char> from, net::IoHandler handler) {
  asio::async_compose<net::IoHandler, void(error_code, std::size_t)>(
      Step<Write>{this, const_cast<char*>(from.data()), from.size()}, handler, sock_);
}

void TlsSocket::read_ahead(std::size_t bytes) { SSL_set_default_read_buffer_len(ssl_.get(), bytes); }

std::size_t TlsSocket::read_some(std::span<char> into, error_code& ec) {
  std::size_t n = 0;
  ec = attempt(Read{}, into.data(), into.size(), n);
  return n;
}

std::size_t TlsSocket::read_some_uncached(std::span<char> into, error_code& ec) {
  alignas(64) thread_local std::array<char, kRecordPlaintext> bounce;
  std::size_t n = 0;
  ec = attempt(Read{}, bounce.data(), std::min(bounce.size(), into.size()), n);
  copy_uncached(into.data(), bounce.data(), n);
  return n;
}

}  // namespace quorvel::edges::http1
