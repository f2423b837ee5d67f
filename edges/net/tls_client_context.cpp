#include "edges/net/tls_client_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "edges/net/trust_locations.hpp"

namespace quorvel::edges::net {
namespace {

// What a connection reads from its socket at once while reading.
constexpr std::size_t kReadAhead = 64 * 1024;

std::string last_ssl_error() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

}  // namespace

void load_trusted_certificates(SSL_CTX* ctx, const std::string& root) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1)
    throw std::runtime_error("could not load the trusted certificates: " + last_ssl_error());
  if (trust_named_by_environment()) return;
  auto location = well_known_trust_location(root, X509_get_default_cert_file());
  if (!location) return;
  const char* file = location->directory ? nullptr : location->path.c_str();
  const char* dir = location->directory ? location->path.c_str() : nullptr;
  // A bundle that cannot be read adds nothing, as a missing default does;
  // its error must not stay queued for the connections' calls.
  if (SSL_CTX_load_verify_locations(ctx, file, dir) != 1) ERR_clear_error();
}

std::shared_ptr<boost::asio::ssl::context> client_tls_context() {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // An idle connection keeps no record buffers; a busy one reads as much
  // as has arrived in one call (several records) instead of a record's
  // header and then its body. (The HTTP client chooses how much for each
  // body it reads.)
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadAhead);
  load_trusted_certificates(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
  return context;
}

}  // namespace quorvel::edges::net
