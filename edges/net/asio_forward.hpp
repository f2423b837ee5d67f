// The Asio and Beast names that edges headers pass around, declared without
// their libraries: a header may name a socket, a TLS context or a coroutine of
// the adapters, and only the .cpp files that use them include the library.
// asio_forward.cpp holds each name to the library's own.
#pragma once

#include <cstddef>
#include <memory>

namespace boost::system {
class error_code;
}  // namespace boost::system

namespace boost::asio {
class any_io_executor;
class io_context;
template <typename T, typename Executor>
class awaitable;
template <typename... Signatures>
class any_completion_handler;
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

namespace boost::beast {
template <class Allocator>
class basic_flat_buffer;
}  // namespace boost::beast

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
using ErrorCode = boost::system::error_code;
// The completion of a socket's read or write: its error and the bytes moved.
using IoHandler = boost::asio::any_completion_handler<void(ErrorCode, std::size_t)>;
// The completion of an operation that moves no data (a TLS handshake).
using DoneHandler = boost::asio::any_completion_handler<void(ErrorCode)>;
using FlatBuffer = boost::beast::basic_flat_buffer<std::allocator<char>>;
template <class NextLayer>
using WebSocket = boost::beast::websocket::stream<NextLayer, true>;

}  // namespace quorvel::edges::net
