#include "edges/net/tls_client_context.hpp"

#include <openssl/err.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace quorvel::edges::net {
namespace {

// What a connection reads from its socket at once while reading.
constexpr std::size_t kReadAhead = 64 * 1024;

}  // namespace

std::shared_ptr<boost::asio::ssl::context> client_tls_context() {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // An idle connection keeps no record buffers; a busy one reads as much
  // as has arrived in one call (several records) instead of a record's
  // header and then its body.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadAhead);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string("could not load the trusted certificates: ") + buf);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
  return context;
}

}  // namespace quorvel::edges::net
