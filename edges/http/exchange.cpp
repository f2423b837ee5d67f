// One exchange of the HTTP/1.1 client (see exchange.hpp): the state of a
// request and the coroutines that connect, send it and read its response.
#include "edges/http/exchange.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "domain/text.hpp"
#include "edges/http/connection.hpp"
#include "edges/http/connection_pool.hpp"
#include "edges/http/request_head.hpp"
#include "edges/http/tls_socket.hpp"
#include "edges/net/tls_client_context.hpp"
#include "edges/runtime/asio_runtime.hpp"

namespace quorvel::edges::http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A connection as a Beast stream, for the composed reads and writes: each
// operation goes to the connection's own, the completion handler passed on
// type-erased with its executor, so that it still completes on the
// exchange's strand. Beast holds the stream by reference while an operation
// runs: it must outlive it.
class ConnStream {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit ConnStream(Conn& conn) : conn_(conn) {}

  executor_type get_executor() { return conn_.sock().get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) { conn_.async_read_some(first_of(b), std::move(handler)); }, token,
        buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          std::array<std::span<const char>, 4> spans;
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && n < spans.size(); ++it) {
            const asio::const_buffer one(*it);
            spans[n++] = {static_cast<const char*>(one.data()), one.size()};
          }
          conn_.async_write_some(std::span<const std::span<const char>>(spans.data(), n), std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    return conn_.read_some(first_of(buffers), ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // The first buffer of `buffers` that is not empty: a read fills one.
  template <class Buffers>
  static std::span<char> first_of(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer one(*it);
      if (one.size() > 0) return {static_cast<char*>(one.data()), one.size()};
    }
    return {};
  }

  Conn& conn_;
};

// The TLS handshake of `tls`, for any completion token.
template <class Token>
auto async_handshake(TlsSocket& tls, Token&& token) {
  return asio::async_initiate<Token, void(error_code)>(
      [&tls](auto handler) { tls.async_handshake(std::move(handler)); }, token);
}

}  // namespace

using Kind = http::Failure::Kind;

constexpr std::uint32_t kHeaderLimit = 64 * 1024;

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

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPieceSize = 16 * 1024;
// The most one read of a streamed body hands over: what is already there, up to this.
constexpr std::size_t kMaxPieceSize = 256 * 1024;
constexpr std::size_t kBodyGrowth = 16 * 1024;
// The room a connection's read buffer is given while it reads.
constexpr std::size_t kReadAhead = 64 * 1024;
// The most a read of a chunked body's framing asks for: the chunk line that
// comes next, and little of the data after it, which is copied out of the
// read buffer (the rest of a chunk's data is read straight where it goes).
constexpr std::size_t kFramingRead = 256;
// How much TLS reads from the socket at once. A body read into the caller's
// memory is copied out of OpenSSL's buffer once, and goes fastest with few
// reads of many records. Anything else is parsed as it comes, and goes
// fastest with a read of about one record: OpenSSL moves what it read ahead
// to the front of its buffer before each record it takes, so several
// records read ahead are moved over and over. (0: OpenSSL's least, one
// whole record.)
constexpr std::size_t kTlsReadAheadParsed = 0;
constexpr std::size_t kTlsReadAheadDirect = 64 * 1024;
// A destination at least this large is written past the caches (a large
// download read into the caller's memory): it will not be read again before
// it has long left them.
constexpr std::size_t kUncachedFrom = 8 << 20;

// The system's text for an error, as a lower-case cause.
std::string describe(const error_code& ec) {
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == asio::ssl::error::stream_truncated)
    return "connection closed by the peer";
  std::string text = ec.message();
  if (text.size() > 1 && text[1] >= 'a' && text[1] <= 'z') text[0] = ascii_lower(text[0]);
  return text;
}

Failure read_failure(const error_code& ec, const std::optional<std::size_t>& max_body) {
  if (ec == bhttp::error::body_limit && max_body)
    return {Kind::TooLarge, "response body exceeds " + std::to_string(*max_body) + " bytes"};
  if (ec == bhttp::error::header_limit)
    return {Kind::Io, "response header exceeds " + std::to_string(kHeaderLimit) + " bytes"};
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == asio::ssl::error::stream_truncated)
    return {Kind::Io, "connection closed before the response was complete"};
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category())
    return {Kind::Io, "invalid response: " + ec.message()};
  return {Kind::Io, describe(ec)};
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Opens x->conn: resolve, connect, and for https the verified TLS handshake.
asio::awaitable<std::optional<Failure>> connect(ExchangePtr x, OpPtr op) {
  Duration limit = x->core->settings.connect_timeout;
  x->connecting = true;
  x->arm(x->connect_timer, deadline_after(limit), op, Limit::Connect, limit);
  x->conn = std::make_unique<Conn>(x->io);
  Conn& conn = *x->conn;
  const HttpTarget& t = x->target;

  error_code ec;
  if (t.ip_literal) {
    auto address = asio::ip::make_address(t.host, ec);
    if (ec) co_return Failure{Kind::InvalidUrl, "invalid IP address " + quote(t.host)};
    auto [cec] = co_await conn.sock().async_connect(tcp::endpoint(address, t.port), kAwait);
    ec = cec;
  } else {
    if (!x->resolver) x->resolver.emplace(x->strand);
    auto [rec, endpoints] = co_await x->resolver->async_resolve(t.host, std::to_string(t.port), kAwait);
    if (op->done) co_return std::nullopt;
    if (rec) co_return Failure{Kind::Connect, "could not resolve " + t.host + ": " + describe(rec)};
    auto [cec, endpoint] = co_await asio::async_connect(conn.sock(), endpoints, kAwait);
    ec = cec;
  }
  if (op->done) co_return std::nullopt;
  if (ec) co_return Failure{Kind::Connect, describe(ec)};
  conn.sock().set_option(tcp::no_delay(true), ec);
  conn.sock().non_blocking(true, ec);  // for the reads that take only what is there

  if (t.tls) {
    TlsSocket& tls = conn.start_tls(x->core->tls->native_handle());
    SSL* ssl = tls.native_handle();
    bool named = true;
    if (t.ip_literal) {
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str()) == 1;
    } else {
      named = SSL_set_tlsext_host_name(ssl, t.host.c_str()) == 1 && SSL_set1_host(ssl, t.host.c_str()) == 1;
    }
    if (!named) co_return Failure{Kind::Tls, "could not set the expected server name " + quote(t.host)};
    auto [hec] = co_await async_handshake(tls, kAwait);
    if (op->done) co_return std::nullopt;
    if (hec) {
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK)
        co_return Failure{Kind::Tls, std::string("certificate verify failed (") + X509_verify_cert_error_string(verify) + ")"};
      co_return Failure{Kind::Tls, "TLS handshake failed: " + describe(hec)};
    }
  }
  x->connecting = false;
  x->connect_timer.cancel();
  co_return std::nullopt;
}

void record_head(Parser& p, http::Response& out) {
  out.status = static_cast<std::uint16_t>(p.get().result_int());
  out.headers.clear();
  for (const auto& field : p.get())
    out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
}

// Puts a connection whose response was read to its end back in the pool.
void release_if_reusable(Exchange& x) {
  Parser& p = *x.parser;
  // A switched protocol (101) leaves the connection to someone else's bytes.
  if (!x.body_done() || !p.keep_alive() || p.get().result_int() == 101 || !x.conn || x.conn->buffer().size() != 0 ||
      !x.conn->sock().is_open())
    return;
  x.conn->buffer().shrink_to_fit();  // read buffers only while reading
  x.core->pool.put(x.pool_key, std::move(x.conn));
}

// How much of a request one write hands the connection. asio::async_write
// hands over at most 64 KiB at a time by default; a TLS write done at once
// is posted back to the worker, which looks at its sockets before going on:
// a system call and a trip through the queue every four records of a large
// upload. A megabyte at a time spares nearly all of them.
constexpr auto kLargeWrites = [](const error_code& ec, std::size_t) -> std::size_t { return ec ? 0 : 1 << 20; };

// Writes the body from the exchange's source piece by piece; the request's
// limit starts again after each piece, so it bounds each stall of the send.
asio::awaitable<std::optional<Failure>> send_source(ExchangePtr x, OpPtr op) {
  std::uint64_t sent = 0;
  const std::uint64_t size = x->source->size();
  for (;;) {
    auto piece = x->source->next();
    if (!piece.ok()) co_return Failure{Kind::InvalidRequest, "reading the request body: " + piece.error().message()};
    const std::string_view data = piece.value();
    if (data.empty()) break;
    if (data.size() > size - sent)
      co_return Failure{Kind::InvalidRequest, "the request body runs past its " + std::to_string(size) + " bytes"};
    ConnStream stream(*x->conn);
    auto [wec, written] =
        co_await asio::async_write(stream, asio::buffer(data.data(), data.size()), kLargeWrites, kAwait);
    if (op->done) co_return std::nullopt;
    if (wec) co_return Failure{Kind::Io, "could not send the request: " + describe(wec)};
    sent += data.size();
    x->deadline_at = deadline_after(x->timeout);
    x->arm(x->deadline, x->deadline_at, op, Limit::Request, x->timeout);
  }
  if (sent != size)
    co_return Failure{Kind::InvalidRequest, "the request body ended after " + std::to_string(sent) + " of its " +
                                                std::to_string(size) + " bytes"};
  co_return std::nullopt;
}

}  // namespace

std::size_t OnChunkData::operator()(std::uint64_t remain, beast::string_view data, error_code& ec) {
  ChunkSink& s = *sink;
  const std::size_t n = std::min(data.size(), s.room);
  if (n > 0 && data.data() != s.to) std::memcpy(s.to, data.data(), n);
  s.to += n;
  s.room -= n;
  s.taken += n;
  s.chunk_left = remain - n;
  if (n < data.size()) ec = bhttp::error::need_buffer;
  return n;
}

std::string duration_text(Duration d) {
  if (d.nanos == 0) return std::to_string(d.secs) + "s";
  if (d.nanos % 1'000'000 == 0) return std::to_string(d.secs * 1000 + d.nanos / 1'000'000) + "ms";
  return shortest_float(d.as_secs_f64()) + "s";
}

SteadyClock::time_point deadline_after(Duration d) {
  // Anything past a century is as good as forever, and keeps the deadline in range.
  constexpr std::uint64_t kCentury = 100ULL * 365 * 86400;
  if (d.secs > kCentury) d = Duration::from_secs(kCentury);
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d.to_chrono());
}

// Sends the request and reads the response (only its head when streaming).
asio::awaitable<void> run_exchange(ExchangePtr x, OpPtr op) {
  if (op->done) co_return;  // cancelled before the strand got to it
  x->arm(x->deadline, x->deadline_at, op, Limit::Request, x->timeout);
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    if (attempt == 0) {
      x->conn = x->core->pool.take(x->pool_key);
      reused = x->conn != nullptr;
    }
    if (!x->conn) {
      auto failure = co_await connect(x, op);
      if (op->done) co_return;
      if (failure) {
        x->finish(op, std::move(failure));
        co_return;
      }
    }

    // The buffer of the last exchange on this connection was let go of when
    // it was emptied: the response is read with this one's.
    x->conn->read_ahead(kTlsReadAheadParsed);
    ConnStream stream(*x->conn);
    std::array<asio::const_buffer, 2> out{asio::buffer(x->head), asio::buffer(x->body)};
    auto [wec, written] = co_await asio::async_write(stream, out, kLargeWrites, kAwait);
    if (op->done) co_return;
    if (wec) {
      // A reused connection the peer had already closed: nothing was processed.
      if (reused && attempt == 0) {
        x->conn.reset();
        continue;
      }
      x->finish(op, Failure{Kind::Io, "could not send the request: " + describe(wec)});
      co_return;
    }
    if (x->source) {
      auto failure = co_await send_source(x, op);
      if (op->done) co_return;
      if (failure) {
        if (reused && attempt == 0 && failure->kind == Kind::Io && x->source->rewind()) {
          x->conn.reset();
          continue;
        }
        x->finish(op, std::move(failure));
        co_return;
      }
    }

    error_code rec;
    for (;;) {
      x->new_parser();
      auto [ec, n] = co_await bhttp::async_read_header(stream, x->conn->buffer(), *x->parser, kAwait);
      if (op->done) co_return;
      rec = ec;
      if (ec) break;
      unsigned status = x->parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;  // else an interim response: read on
    }
    if (rec) {
      if (reused && attempt == 0 && !x->parser->got_some() && x->conn->buffer().size() == 0 &&
          (!x->source || x->source->rewind())) {
        x->conn.reset();
        continue;
      }
      x->finish(op, read_failure(rec, x->max_body));
      co_return;
    }
    break;
  }

  Parser& p = *x->parser;
  record_head(p, op->response);
  if (x->streaming) {
    std::string().swap(x->body);  // sent: the stream need not keep it
    x->source.reset();
    x->finish(op, std::nullopt);
    co_return;
  }

  ConnStream stream(*x->conn);
  std::string body;
  auto length = p.content_length();
  if (length) body.reserve(static_cast<std::size_t>(*length));  // within the body limit, checked with the head
  while (!p.is_done()) {
    std::size_t used = body.size();
    std::size_t room = length && *length > used ? static_cast<std::size_t>(*length) - used : std::max(kBodyGrowth, used);
    body.resize(used + room);
    p.get().body().data = body.data() + used;
    p.get().body().size = room;
    auto [ec, n] = co_await bhttp::async_read(stream, x->conn->buffer(), p, kAwait);
    body.resize(body.size() - p.get().body().size);
    if (op->done) co_return;
    if (!ec || ec == bhttp::error::need_buffer) continue;
    if (x->ended_by_close(ec)) break;
    x->finish(op, read_failure(ec, x->max_body));
    co_return;
  }
  op->response.body = std::move(body);
  release_if_reusable(*x);
  x->finish(op, std::nullopt);
}

namespace {

// Hands the reader what a read took: `got` bytes, in `piece` when the read
// made its own buffer. A body read to its end leaves a connection fit for the
// next request.
void deliver_piece(Exchange& x, Op& op, std::size_t got, std::string piece, bool body_done) {
  if (body_done) {
    x.idle_timer.cancel();
    release_if_reusable(x);
  }
  op.got = got;
  if (got > 0 && !piece.empty()) {
    piece.resize(got);
    op.piece.emplace(std::move(piece));
  }
}

// The next part of a body of declared length, read past the parser: what the
// read buffer already holds, then what the connection has (TLS copying
// straight into `into`, or past the caches into a large one), waiting only
// while nothing has arrived. Without `into`, a piece as read_piece makes
// one. A body that ends short of its length fails as the parser fails it.
asio::awaitable<void> read_direct(ExchangePtr x, OpPtr op, std::string spare, std::span<char> into) {
  if (!x->direct_left) {
    x->direct_left = *x->parser->content_length_remaining();
    if (!into.empty()) x->conn->read_ahead(kTlsReadAheadDirect);
  }
  std::uint64_t& left = *x->direct_left;
  if (left == 0) {  // the end (and the connection may be back in the pool)
    x->finish(op, std::nullopt);
    co_return;
  }
  std::string piece;
  if (into.empty()) {
    piece = std::move(spare);
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kMaxPieceSize)));
    into = piece;
  }
  into = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left)));
  beast::flat_buffer& held = x->conn->buffer();
  std::size_t got = asio::buffer_copy(asio::buffer(into.data(), into.size()), held.data());
  held.consume(got);
  error_code ec;
  const bool uncached = piece.empty() && into.size() >= kUncachedFrom;
  const auto take_what_has_arrived = [&] {
    while (got < into.size() && !ec)
      got += uncached ? x->conn->read_some_uncached(into.subspan(got), ec)
                      : x->conn->read_some(into.subspan(got), ec);
  };
  take_what_has_arrived();
  if (got == 0 && ec == asio::error::would_block) {
    ConnStream stream(*x->conn);
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(into.data(), into.size()), kAwait);
    if (op->done) co_return;
    got = n;
    ec = rec;
    take_what_has_arrived();
  }
  if (ec && ec != asio::error::would_block) {
    x->finish(op, read_failure(ec, std::nullopt));
    co_return;
  }
  left -= got;
  deliver_piece(*x, *op, got, std::move(piece), left == 0);
  x->finish(op, std::nullopt);
}

// Frames what the read buffer holds of a chunked body: the parser takes its
// chunk lines (and at the end its trailer) from there, and the data between
// them goes to `into` from `got` on, until the buffer is empty or `into`
// full. need_more when the buffer ends within a chunk line or the trailer,
// which then may take no more than kHeaderLimit bytes.
error_code frame_held(Exchange& x, std::span<char> into, std::size_t& got) {
  beast::flat_buffer& held = x.conn->buffer();
  Parser& p = *x.parser;
  error_code ec;
  while (held.size() > 0 && got < into.size() && !p.is_done()) {
    x.chunk_sink.aim(into.subspan(got));
    const std::size_t used = p.put(held.data(), ec);
    held.consume(used);
    got += x.chunk_sink.taken;
    if (ec == bhttp::error::need_buffer) return {};  // `into` is full
    if (ec == bhttp::error::need_more && held.size() > kHeaderLimit) return bhttp::error::bad_chunk;
    if (ec || used == 0) return ec;
  }
  return {};
}

// Where the next read of a chunked body goes: within a chunk's data, with
// nothing held, straight into `into` (TLS decrypting there), up to the
// chunk's end; else a few bytes into the read buffer, for the parser.
struct ChunkedRead {
  asio::mutable_buffer to;
  bool straight = false;
};

ChunkedRead next_chunked_read(Exchange& x, std::span<char> into, std::size_t got) {
  if (x.chunk_sink.chunk_left > 0 && x.conn->buffer().size() == 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size() - got, x.chunk_sink.chunk_left));
    return {asio::buffer(into.data() + got, n), true};
  }
  return {x.conn->buffer().prepare(kFramingRead), false};
}

// Takes the `n` bytes a read put where next_chunked_read said.
error_code took_chunked(Exchange& x, const ChunkedRead& read, std::span<char> into, std::size_t& got, std::size_t n) {
  if (!read.straight) {
    x.conn->buffer().commit(n);
    return frame_held(x, into, got);
  }
  if (n == 0) return {};
  // The data is where it goes: the parser only counts it.
  x.chunk_sink.aim(into.subspan(got));
  error_code ec;
  x.parser->put(asio::buffer(into.data() + got, n), ec);
  got += x.chunk_sink.taken;
  return ec;
}

// Where a read lands: the caller's memory when it gave some, else `piece`,
// made from `spare` and sized to what has already arrived.
std::span<char> landing(Exchange& x, std::span<char> into, std::string& piece, std::string spare) {
  if (!into.empty()) return into;
  piece = std::move(spare);
  piece.resize(std::clamp(x.conn->buffer().size() + x.waiting_bytes(), kPieceSize, kMaxPieceSize));
  return piece;
}

// The next part of a chunked body, read past the parser's buffer: the chunk
// lines go through the read buffer a few bytes at a time, and each chunk's
// data straight into `into` (or a piece as read_piece makes one), so that
// TLS decrypts it where it stays. What has arrived is taken without waiting;
// the read waits only while nothing has. Failures are read_piece's.
asio::awaitable<void> read_chunked(ExchangePtr x, OpPtr op, std::string spare, std::span<char> into) {
  Parser& p = *x->parser;
  ConnStream stream(*x->conn);
  std::string piece;
  into = landing(*x, into, piece, std::move(spare));
  std::size_t got = 0;
  // A framing error, or a read's failure after some bytes, is kept for the
  // next read, so that those bytes are handed over first; false when it came
  // with none (the op is finished).
  auto failed = [&](const error_code& ec) -> bool {
    if (got > 0) {
      x->broken = read_failure(ec, std::nullopt);
      return false;
    }
    x->finish(op, read_failure(ec, std::nullopt));
    return true;
  };
  auto take_arrived = [&]() -> bool {
    if (error_code ec = frame_held(*x, into, got); ec && ec != bhttp::error::need_more) return !failed(ec);
    while (got < into.size() && !p.is_done() && !x->broken) {
      const ChunkedRead read = next_chunked_read(*x, into, got);
      error_code ec;
      const std::size_t n = stream.read_some(read.to, ec);
      if (error_code framed = took_chunked(*x, read, into, got, n); framed && framed != bhttp::error::need_more)
        ec = framed;
      if (ec == asio::error::would_block) break;
      if (ec) return !failed(ec);
    }
    return true;
  };
  if (!take_arrived()) co_return;
  while (got == 0 && !p.is_done() && !x->broken) {
    const ChunkedRead read = next_chunked_read(*x, into, got);
    auto [ec, n] = co_await stream.async_read_some(read.to, kAwait);
    if (op->done) co_return;
    if (error_code framed = took_chunked(*x, read, into, got, n); framed && framed != bhttp::error::need_more)
      ec = framed;
    if (ec && failed(ec)) co_return;
  }
  // Then what else has arrived meanwhile.
  if (!x->broken && !take_arrived()) co_return;
  deliver_piece(*x, *op, got, std::move(piece), p.is_done());
  x->finish(op, std::nullopt);
}

}  // namespace

// Reads the next piece of a streamed body: what has arrived, at least one
// byte and at most kMaxPieceSize, in a buffer of that size handed over whole;
// or, given `into`, at most its size written there (past the parser when
// the body's length is declared or chunked, and from then on). `spare` is a
// buffer the reader gave back: filling it again spares a fresh block's
// zero-fill and page faults on every read.
asio::awaitable<void> read_piece(ExchangePtr x, OpPtr op, std::optional<Duration> idle, std::string spare,
                                 std::span<char> into) {
  if (op->done) co_return;
  if (x->broken) {
    x->finish(op, x->broken);
    co_return;
  }
  Parser& p = *x->parser;
  if (p.is_done()) {
    x->finish(op, std::nullopt);
    co_return;
  }
  if (idle) x->watch_idle(op, *idle);
  if (x->direct_left || (!into.empty() && x->may_read_directly())) {
    co_await read_direct(std::move(x), std::move(op), std::move(spare), into);
    co_return;
  }
  if (p.chunked()) {
    co_await read_chunked(std::move(x), std::move(op), std::move(spare), into);
    co_return;
  }
  // Give the connection's read buffer room for several records: an empty
  // flat_buffer makes each read ask the socket for only 512 bytes.
  if (x->conn->buffer().capacity() < kReadAhead) x->conn->buffer().reserve(kReadAhead);
  ConnStream stream(*x->conn);
  std::string piece;
  into = landing(*x, into, piece, std::move(spare));
  std::size_t got = 0;
  // What has arrived (in OpenSSL or the socket), taken without waiting and
  // without a trip through the runtime per TLS record, until a read finds
  // nothing more (would_block). A failure after some bytes is kept for the
  // next read, so that those bytes are handed over first; false when the
  // read failed with none (the op is finished).
  auto take_arrived = [&]() -> bool {
    while (got < into.size() && !p.is_done() && !x->broken) {
      p.get().body().data = into.data() + got;
      p.get().body().size = into.size() - got;
      error_code ec;
      bhttp::read_some(stream, x->conn->buffer(), p, ec);
      got = into.size() - p.get().body().size;
      if (ec == asio::error::would_block || ec == bhttp::error::need_buffer) break;
      if (ec && !x->ended_by_close(ec)) {
        if (got > 0) {
          x->broken = read_failure(ec, std::nullopt);
          break;
        }
        x->finish(op, read_failure(ec, std::nullopt));
        return false;
      }
    }
    return true;
  };
  if (!take_arrived()) co_return;
  while (got == 0 && !p.is_done()) {
    p.get().body().data = into.data();
    p.get().body().size = into.size();
    auto [ec, n] = co_await bhttp::async_read_some(stream, x->conn->buffer(), p, kAwait);
    got = into.size() - p.get().body().size;
    if (op->done) co_return;
    if (ec && ec != bhttp::error::need_buffer && !x->ended_by_close(ec)) {
      x->finish(op, read_failure(ec, std::nullopt));
      co_return;
    }
  }
  // Then what else has arrived meanwhile.
  if (!take_arrived()) co_return;
  deliver_piece(*x, *op, got, std::move(piece), p.is_done());
  x->finish(op, std::nullopt);
}

// Runs `work` for `op` on the exchange's strand.
void run_on_strand(const ExchangePtr& x, const OpPtr& op, asio::awaitable<void> work) {
  asio::co_spawn(x->strand, std::move(work), [x, op](std::exception_ptr e) {
    // Every path of the work finishes the op; this only covers an escaped exception.
    asio::dispatch(x->strand, [x, op, e] {
      x->finish(op, Failure{Kind::Io, e ? exception_text(e) : "the exchange ended without a result"});
    });
  });
}

// ---- the client's side ----

std::shared_ptr<Core> make_core(const http::ClientSettings& settings) { return std::make_shared<Core>(settings); }

std::variant<ExchangePtr, Failure> new_exchange(const std::shared_ptr<Core>& core, http::Request& request,
                                                Duration timeout, bool streaming,
                                                std::optional<std::size_t> max_body) {
  auto target = target_of(request);
  if (auto* failure = std::get_if<Failure>(&target)) return std::move(*failure);
  auto x = std::make_shared<Exchange>(core, current_asio_runtime().io(), std::move(std::get<HttpTarget>(target)));
  if (auto failure = build_head(request, x->target, x->head)) return std::move(*failure);
  x->body = std::move(request.body);
  x->source = std::move(request.source);
  x->head_request = request.method == "HEAD";
  x->streaming = streaming;
  x->max_body = max_body;
  x->timeout = timeout;
  x->deadline_at = deadline_after(timeout);
  return x;
}

void start_exchange(const ExchangePtr& x, const OpPtr& op) { run_on_strand(x, op, run_exchange(x, op)); }

void start_read(const ExchangePtr& x, const OpPtr& op, std::optional<Duration> idle, std::string spare,
                std::span<char> into) {
  run_on_strand(x, op, read_piece(x, op, idle, std::move(spare), into));
}

void cancel_op(const ExchangePtr& x, const OpPtr& op) {
  asio::post(x->strand, [x, op] { x->finish(op, Failure{Kind::Io, "cancelled"}); });
}

void await_read(const ExchangePtr& x, const OpPtr& op, Duration idle, rt::Waker waker) {
  asio::post(x->strand, [x, op, idle, waker = std::move(waker)]() mutable {
    if (op->done) {
      waker.wake();
      return;
    }
    op->waker = std::move(waker);
    x->watch_idle(op, idle);
  });
}

void close_exchange(ExchangePtr x) {
  auto& strand = x->strand;
  asio::post(strand, [x = std::move(x)] { x->kill(); });
}

}  // namespace quorvel::edges::http1
