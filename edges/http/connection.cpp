/*
 * Gives HTTP/1 code one connection type over plain TCP or TLS. It starts plain, and after
 * start_tls() reads and writes go through the TLS layer, which uses the same socket.
 */
#include "edges/http/connection.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>

#include "edges/http/tls_socket.hpp"

namespace quorvel::edges::http1 {
namespace {

namespace asio = boost::asio;

// The most buffers one write of a plain connection hands the socket.
constexpr std::size_t kGather = 4;

asio::mutable_buffer as_buffer(std::span<char> s) { return {s.data(), s.size()}; }

}  // namespace

Conn::Conn(asio::io_context& io)
    : sock_(std::make_unique<net::TcpSocket>(io)), buffer_(std::make_unique<net::FlatBuffer>()) {}

Conn::~Conn() = default;

TlsSocket& Conn::start_tls(SSL_CTX* context) {
  tls_ = std::make_unique<TlsSocket>(*sock_, context);
  return *tls_;
}

void Conn::async_read_some(std::span<char> into, net::IoHandler handler) {
  if (tls_)
    tls_->async_read_some(into, std::move(handler));
  else
    sock_->async_read_some(as_buffer(into), std::move(handler));
}

// May send less than it was given, so callers must continue from the count reported. TLS takes
// just the first non-empty buffer: of sizes 0, 120 and 8192, it is offered the 120.
void Conn::async_write_some(std::span<const std::span<const char>> from, net::IoHandler handler) {
  if (tls_) {
    std::span<const char> first;
    for (const auto& b : from)
      if (!b.empty()) {
        first = b;
        break;
      }
    tls_->async_write_some(first, std::move(handler));
    return;
  }
  std::array<asio::const_buffer, kGather> gathered;
  // Buffers past the fourth wait for a later write; unused slots stay empty.
  for (std::size_t i = 0; i < std::min(from.size(), kGather); ++i) gathered[i] = {from[i].data(), from[i].size()};
  sock_->async_write_some(gathered, std::move(handler));
}

std::size_t Conn::read_some(std::span<char> into, net::ErrorCode& ec) {
  return tls_ ? tls_->read_some(into, ec) : sock_->read_some(as_buffer(into), ec);
}

std::size_t Conn::read_some_uncached(std::span<char> into, net::ErrorCode& ec) {
  return tls_ ? tls_->read_some_uncached(into, ec) : sock_->read_some(as_buffer(into), ec);
}

void Conn::read_ahead(std::size_t bytes) {
  if (tls_) tls_->read_ahead(bytes);
}

bool Conn::idle_and_open() {
  if (!sock_->is_open()) return false;
  // Bytes held inside the TLS layer would not show up in the peek below.
  if (tls_ && SSL_has_pending(tls_->native_handle())) return false;
  char byte;
  // Peeks without blocking or consuming. A result of 0 means the peer closed, and 1 means
  // unexpected bytes arrived; just "would block" shows a connection that is open and quiet.
  ssize_t n = ::recv(sock_->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace quorvel::edges::http1
