// The Asio and Beast names that edges headers pass around, declared without
// their libraries: a header may name a socket, a TLS context or a coroutine of
// the adapters, and only the .cpp files that use them include the library.
// asio_forward.cpp holds each name to the library's own.
#pragma once

namespace boost::asio {
class any_io_executor;
class io_context;
template <typename T, typename Executor>
class awaitable;
template <typename Protocol, typename Executor>
class basic_stream_socket;
namespace ip {
class tcp;
template <typename InternetProtocol, typename Executor>
class basic_resolver;
}  // namespace ip
namespace ssl {
class context;
template <typename Stream>
class stream;
}  // namespace ssl
}  // namespace boost::asio

namespace boost::beast::websocket {
template <class NextLayer, bool deflateSupported>
class stream;
}  // namespace boost::beast::websocket

namespace quorvel::edges::net {

using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;
using TcpResolver = boost::asio::ip::basic_resolver<boost::asio::ip::tcp, boost::asio::any_io_executor>;
using TlsSocket = boost::asio::ssl::stream<TcpSocket>;
template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;
template <class NextLayer>
using WebSocket = boost::beast::websocket::stream<NextLayer, true>;

}  // namespace quorvel::edges::net
