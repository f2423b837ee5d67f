#include "edges/tunnel/serve_loop.hpp"

namespace quorvel::edges::serve {

std::string peer_text(const tcp::endpoint& peer) {
  const auto address = peer.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(peer.port());
}

bool skippable_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         (ec.category() == boost::system::system_category() && ec.value() == EINTR);
}

bool exhausted_accept_error(const boost::system::error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

Result<std::pair<tcp::acceptor, std::string>> bind_listener(asio::io_context& io, const tunnel::ListenAddress& address) {
  tcp::endpoint endpoint;
  if (address.v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
    endpoint = tcp::endpoint(asio::ip::address_v6(bytes), address.port);
  } else {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(address.bytes.begin(), 4, bytes.begin());
    endpoint = tcp::endpoint(asio::ip::address_v4(bytes), address.port);
  }
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec)
    return Error::invalid_arg("could not bind " + address.text() + ": " + ec.message() +
                              ". Another process is probably already listening there; pass a different local port.");
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return Error(ErrorKind::Unexpected, "the listener has no address: " + ec.message());
  return std::pair<tcp::acceptor, std::string>(std::move(acceptor), peer_text(bound));
}

}  // namespace quorvel::edges::serve
