// One exchange of the HTTP/1.1 client: a request sent and its response read.
//
// Every request is one Exchange: its state lives in a shared_ptr and all of
// its work (connect, TLS handshake, send, read, timers, cancellation) runs on
// one strand of the runtime's io_context, as an Asio coroutine. The calling
// task waits on a single rt::suspend per operation (a whole request, or one
// body read of a stream): the operation's Op is finished exactly once, on the
// strand, by whichever comes first of the coroutine, a timer or the cancel
// hook, and only then is the task woken. A failure of any kind closes the
// connection, so a connection goes back to the pool only after a complete
// keep-alive response read by an operation that was still running.
//
// Internal to the HTTP client: include it only from its .cpp files.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/ports/http.hpp"
#include "app/runtime/task.hpp"
#include "edges/http/connection.hpp"
#include "edges/http/connection_pool.hpp"
#include "edges/http/request_head.hpp"
#include "edges/http/tls_socket.hpp"
#include "edges/net/tls_client_context.hpp"

namespace quorvel::edges::http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using http::Failure;
using Kind = http::Failure::Kind;

inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// "1s", "250ms", "1.5s".
std::string duration_text(Duration d);
// The time `d` from now.
SteadyClock::time_point deadline_after(Duration d);

// What every request of one client shares.
struct Core {
  explicit Core(const http::ClientSettings& s)
      : settings(s), tls(net::client_tls_context()), pool(s.max_idle_per_host) {}

  http::ClientSettings settings;
  std::shared_ptr<asio::ssl::context> tls;
  Pool pool;  // after the TLS context: its connections go first
};

// One waiting operation of a task: a whole request, or one body read.
struct Op {
  rt::Waker waker;
  bool done = false;  // set once, on the strand, before the task is woken
  std::optional<Failure> failure;
  http::Response response;          // the request's response (the body too unless streaming)
  std::optional<std::string> piece;  // a stream's next piece; empty at the end of the body
  std::size_t got = 0;               // or its length, when read into the caller's memory
  std::shared_ptr<const void> keep;  // keeps that memory alive while the read may write to it
};

enum class Limit { Request, Connect, Idle };

// Where the parser puts the data of a streamed chunked body: each run of it
// goes to `to`, copied from the read buffer, or left as it is when it was read
// straight there (the parser then only counts it).
struct ChunkSink {
  char* to = nullptr;
  std::size_t room = 0;
  std::size_t taken = 0;         // since aimed
  std::uint64_t chunk_left = 0;  // of the current chunk's data, what is still to come
  void aim(std::span<char> into) {
    to = into.data();
    room = into.size();
    taken = 0;
  }
};

// The parser's callbacks into a ChunkSink: a chunk's head, and a run of its data.
struct OnChunkHeader {
  ChunkSink* sink;
  void operator()(std::uint64_t size, beast::string_view, error_code&) { sink->chunk_left = size; }
};
struct OnChunkData {
  ChunkSink* sink;
  std::size_t operator()(std::uint64_t remain, beast::string_view data, error_code& ec);
};

using Parser = bhttp::response_parser<bhttp::buffer_body>;

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Core> core_, asio::io_context& io_, HttpTarget target_)
      : core(std::move(core_)),
        io(io_),
        strand(asio::make_strand(io_)),
        deadline(strand),
        connect_timer(strand),
        idle_timer(strand),
        target(std::move(target_)) {
    pool_key.reserve(target.host.size() + 24);
    pool_key.append(target.tls ? "s:" : "p:").append(target.host).append(":").append(std::to_string(target.port));
    pool_key.append(":").append(std::to_string(reinterpret_cast<std::uintptr_t>(&io)));
  }

  // Ends `op` (once): records the failure, if any, closing the connection, and wakes the task.
  void finish(const std::shared_ptr<Op>& op, std::optional<Failure> failure) {
    if (op->done) return;
    op->done = true;
    if (failure) {
      if (!broken) broken = *failure;
      kill();
      op->failure = std::move(failure);
    }
    deadline.cancel();
    connect_timer.cancel();
    rt::Waker waker = std::move(op->waker);
    waker.wake();
  }

  // Stops every pending socket operation; the connection is never used again.
  void kill() {
    connecting = false;
    idle_timer.cancel();
    if (resolver) resolver->cancel();
    if (conn) {
      error_code ignored;
      conn->sock().shutdown(tcp::socket::shutdown_both, ignored);
      conn->sock().close(ignored);
    }
  }

  void arm(asio::steady_timer& timer, SteadyClock::time_point at, const std::shared_ptr<Op>& op, Limit limit,
           Duration length) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this(), op, limit, length](const error_code& ec) {
      if (ec || op->done) return;
      switch (limit) {
        case Limit::Request:
          self->finish(op, Failure{Kind::Timeout, "timed out after " + duration_text(length)});
          break;
        case Limit::Connect:
          if (self->connecting) self->finish(op, Failure{Kind::Connect, "connect timed out after " + duration_text(length)});
          break;
        case Limit::Idle:
          self->finish(op, Failure{Kind::Timeout, "timed out after " + duration_text(length) + " waiting for data"});
          break;
      }
    });
  }

  // Bounds the wait of a stream's read `op` by `idle`. The timer is armed
  // once and, when it fires, compares against the deadline of the read then
  // pending, so a busy stream costs no timer call per read.
  void watch_idle(const std::shared_ptr<Op>& op, Duration idle) {
    reading = op;
    idle_length = idle;
    idle_at = deadline_after(idle);
    // Armed for later than this read allows (a shorter limit than the last
    // read's): armed again.
    if (!idle_armed || idle_at < idle_timer.expiry()) wait_idle();
  }

  void wait_idle() {
    idle_armed = true;
    const std::uint64_t generation = ++idle_generation;
    idle_timer.expires_at(idle_at);
    idle_timer.async_wait([self = shared_from_this(), generation](const error_code& ec) {
      if (generation != self->idle_generation) return;  // armed again since
      std::shared_ptr<Op> op = self->reading;
      if (ec || !op || op->done) {
        self->idle_armed = false;  // cancelled, or no read waits: the next read arms it again
        return;
      }
      if (SteadyClock::now() < self->idle_at) {
        self->wait_idle();
        return;
      }
      self->idle_armed = false;
      self->finish(op, Failure{Kind::Timeout, "timed out after " + duration_text(self->idle_length) + " waiting for data"});
    });
  }

  // Bytes that arrived and are not parsed yet, in the TLS layer or the
  // socket: what a read can take without waiting (close to it: TLS adds a
  // little per record). The read buffer holds only an unfinished element
  // after a read, so it does not count.
  std::size_t waiting_bytes() {
    std::size_t ready = 0;
    if (conn->tls() && SSL_has_pending(conn->tls()->native_handle()))
      ready += static_cast<std::size_t>(std::max(SSL_pending(conn->tls()->native_handle()), 1));
    error_code ec;
    std::size_t in_socket = conn->sock().available(ec);
    return ec ? ready : ready + in_socket;
  }

  void new_parser() {
    auto& p = parser.emplace();
    p.header_limit(kHeaderLimit);
    if (streaming || !max_body)
      p.body_limit(boost::optional<std::uint64_t>());
    else
      p.body_limit(static_cast<std::uint64_t>(*max_body));
    if (head_request) p.skip(true);
    if (streaming) {
      chunk_sink = ChunkSink{};
      p.on_chunk_header(on_chunk_header);
      p.on_chunk_body(on_chunk_data);
    }
  }

  // Whether the rest of the body may be read past the parser, straight into
  // a caller's memory: its head is parsed and its length declared.
  bool may_read_directly() {
    const Parser& p = *parser;
    return p.is_header_done() && !p.is_done() && !p.chunked() && p.content_length_remaining().has_value();
  }

  bool body_done() const { return direct_left ? *direct_left == 0 : parser->is_done(); }

  // An EOF-delimited body ends at the close of the connection; a TLS peer that
  // closes without a close_notify alert ends it just the same.
  bool ended_by_close(const error_code& ec) {
    if (ec != asio::ssl::error::stream_truncated) return false;
    auto& p = *parser;
    if (!p.is_header_done() || !p.need_eof()) return false;
    error_code eof_ec;
    p.put_eof(eof_ec);
    return !eof_ec && p.is_done();
  }

  std::shared_ptr<Core> core;
  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer deadline;  // the whole request, or one body read of a stream
  asio::steady_timer connect_timer;
  asio::steady_timer idle_timer;  // a stream's reads; see watch_idle
  std::optional<tcp::resolver> resolver;

  HttpTarget target;
  std::string pool_key;
  std::string head;  // request line and headers
  std::string body;
  std::shared_ptr<http::BodySource> source;  // the body, when it streams
  bool head_request = false;
  bool streaming = false;
  std::optional<std::size_t> max_body;
  Duration timeout;
  SteadyClock::time_point deadline_at;

  std::unique_ptr<Conn> conn;
  std::optional<Parser> parser;
  bool connecting = false;
  std::optional<Failure> broken;  // the failure that ended the exchange
  std::shared_ptr<Op> reading;     // a stream's pending read
  std::optional<std::uint64_t> direct_left;  // of a body read past the parser, what is still to come
  ChunkSink chunk_sink;                      // a streamed chunked body's data, see read_chunked
  OnChunkHeader on_chunk_header{&chunk_sink};
  OnChunkData on_chunk_data{&chunk_sink};
  Duration idle_length;
  SteadyClock::time_point idle_at;
  bool idle_armed = false;
  std::uint64_t idle_generation = 0;
};

using ExchangePtr = std::shared_ptr<Exchange>;
using OpPtr = std::shared_ptr<Op>;

// Sends the request and reads the response (only its head when streaming).
asio::awaitable<void> run_exchange(ExchangePtr x, OpPtr op);

// Reads the next piece of a streamed body: what has arrived, at least one
// byte and at most kMaxPieceSize, in a buffer of that size handed over whole;
// or, given `into`, at most its size written there (past the parser when
// the body's length is declared, and from then on). `spare` is a buffer the
// reader gave back: filling it again spares a fresh block's zero-fill and
// page faults on every read.
asio::awaitable<void> read_piece(ExchangePtr x, OpPtr op, std::optional<Duration> idle, std::string spare,
                                 std::span<char> into = {});

// Runs `work` for `op` on the exchange's strand.
void run_on_strand(const ExchangePtr& x, const OpPtr& op, asio::awaitable<void> work);

}  // namespace quorvel::edges::http1
