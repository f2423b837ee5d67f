/*
 * Compares the forward header's aliases with the types the library headers define, at compile time
 * and with no runtime code. If a library changes a default template argument, such as a socket's
 * executor, the build stops here with the alias named.
 */
#include "edges/net/asio_forward.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>
#include <type_traits>

namespace quorvel::edges::net {

static_assert(std::is_same_v<TcpSocket, boost::asio::ip::tcp::socket>);
static_assert(std::is_same_v<TcpResolver, boost::asio::ip::tcp::resolver>);
static_assert(std::is_same_v<Awaitable<int>, boost::asio::awaitable<int>>);
static_assert(std::is_same_v<ErrorCode, boost::system::error_code>);
static_assert(std::is_same_v<FlatBuffer, boost::beast::flat_buffer>);
static_assert(
    std::is_same_v<IoHandler, boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>>);
static_assert(std::is_same_v<DoneHandler, boost::asio::any_completion_handler<void(boost::system::error_code)>>);
// The right side leaves deflateSupported to the library's default, which holds the `true` written
// in the header to it.
static_assert(std::is_same_v<WebSocket<TcpSocket>, boost::beast::websocket::stream<boost::asio::ip::tcp::socket>>);

}  // namespace quorvel::edges::net
