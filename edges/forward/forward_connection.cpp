/*
 * Serves one accepted local connection as an HTTP/1 proxy: run() calls serve_one() until it
 * returns false. Each pass reads a request, checks it, fetches credentials when the session has a
 * proxy, connects upstream or reuses the open connection, and lets exchange_with() stream the
 * response back; a 101 answer ends in pipe(). Events and the first error gather in outcome_, which
 * run() returns. Handlers run on the connection's strand, so the members need no lock, and one
 * timer serves for the limits, armed around the operations it bounds.
 */
#include "edges/forward/forward_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/session/proxy.hpp"
#include "domain/forward/forward_rules.hpp"
#include "domain/text.hpp"
#include "domain/tunnel/listen_address.hpp"
#include "domain/url.hpp"
#include "edges/net/connect_endpoint.hpp"

namespace quorvel::edges::forward_io {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// Shared ownership keeps the object alive while handlers and coroutines are pending: run() holds a
// reference to itself, and so do the handlers that arm(), cut() and the credential lookup leave
// behind.
class ForwardConnection final : public serve::Connection<forward::ForwardOutcome>,
                                public std::enable_shared_from_this<ForwardConnection> {
 public:
  using Outcome = forward::ForwardOutcome;
  // Makes an outcome with no events from a bare message; forward_connections() hands it to the
  // serve loop.
  static Outcome crashed(std::string message) { return {{}, Error(ErrorKind::Unexpected, std::move(message))}; }

  ForwardConnection(Strand strand, tcp::socket local, std::shared_ptr<const ForwardConfig> config);

  // Runs run() on the connection's strand.
  void start(rt::UniqueFunction<void(std::exception_ptr, Outcome)> ended) override;
  void cut() override;

 private:
  asio::awaitable<Outcome> run();
  struct Exchange;
  // False ends the connection. The reference is set to true once a request has been served, and a
  // later call reads it to tell an idle kept-alive client from one that never sent a request.
  asio::awaitable<bool> serve_one(const tunnel::ListenAddress& local, bool& upgraded);
  asio::awaitable<void> reply_local(unsigned status, std::string_view text);
  // Returns the failure's text, or nothing when the upstream connection is ready for use.
  asio::awaitable<std::optional<std::string>> connect_upstream(const Endpoint& endpoint);
  template <class Up>
  asio::awaitable<bool> exchange_with(Up& up, Exchange& x);
  template <class Up>
  asio::awaitable<void> pipe(Up& up);
  void close_upstream();
  void arm(Duration limit, bool upstream);
  void disarm();
  void end_with(std::string message, std::optional<Error> cause = std::nullopt);

  Strand strand_;
  tcp::socket local_;
  std::shared_ptr<const ForwardConfig> config_;
  // Lives across requests: bytes read past the end of one request stay here as the start of the
  // next, or become the first bytes of a pipe after an upgrade.
  beast::flat_buffer local_buffer_;
  beast::flat_buffer up_buffer_;
  tcp::resolver resolver_;
  // At most one of up_plain_ and up_tls_ is set, because connect_upstream() clears both before it
  // makes a new one.
  std::unique_ptr<tcp::socket> up_plain_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> up_tls_;
  std::string up_key_;  // scheme, host and port the upstream connection reaches
  asio::steady_timer limit_;
  asio::steady_timer event_;  // never expires: cancelled to wake a wait
  bool armed_ = false;
  // Stays set after disarm(), so a caller can disarm first and then ask why its operation ended;
  // the next arm() clears it.
  bool limit_hit_ = false;
  // Set on the strand by cut(); code that resumes from a wait checks it before it trusts the
  // result or reports an error.
  bool cut_ = false;
  Outcome outcome_;
};

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so each failure is
// handled where it happens.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
namespace http = beast::http;
using boost::system::error_code;
using forward::Refusal;

// Bounds the request head in the parser and also the capacity of local_buffer_.
constexpr std::size_t kHeadLimit = 65536;
constexpr std::size_t kPiece = 65536;

// Caps the length at 100 years, which is 3,153,600,000 seconds. A 64-bit count of nanoseconds ends
// after about 292 years, so a huge limit would overflow in the conversion or when added to the
// current time.
asio::steady_timer::duration timer_length(Duration d) {
  constexpr std::uint64_t kCentury = 100ULL * 365 * 86400;
  if (d.secs > kCentury) d = Duration::from_secs(kCentury);
  return std::chrono::duration_cast<asio::steady_timer::duration>(d.to_chrono());
}

// An IPv4 address fills the first four bytes and leaves v6 at its default; an IPv6 address fills
// sixteen.
tunnel::ListenAddress listen_address_of(const tcp::endpoint& e) {
  tunnel::ListenAddress out;
  out.port = e.port();
  if (e.address().is_v6()) {
    out.v6 = true;
    const auto bytes = e.address().to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  } else {
    const auto bytes = e.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  }
  return out;
}

Error unexpected(std::string message) { return Error(ErrorKind::Unexpected, std::move(message)); }

}  // namespace

// One request on its way: what the handler built and what it learnt.
struct ForwardConnection::Exchange {
  http::request<http::string_body> out;
  bool head = false;
  bool upgrade = false;
  bool keep_alive = true;
  // Set when the exchange failed before anything was sent to the client; serve_one() makes it the
  // cause of the connection's error.
  std::optional<Error> handler_failure;
};

// strand_ is declared ahead of the resolver and the timers that are built on it, and must stay so,
// since members are initialised in declaration order.
ForwardConnection::ForwardConnection(Strand strand, tcp::socket local, std::shared_ptr<const ForwardConfig> config)
    : strand_(std::move(strand)),
      local_(std::move(local)),
      config_(std::move(config)),
      local_buffer_(kHeadLimit),
      resolver_(strand_),
      limit_(strand_),
      event_(strand_, asio::steady_timer::time_point::max()) {}

void ForwardConnection::start(rt::UniqueFunction<void(std::exception_ptr, Outcome)> ended) {
  asio::co_spawn(strand_, run(), std::move(ended));
}

// Posts to the strand, so the caller need not be on it. Closing the sockets and cancelling the
// resolver and event_ makes pending waits return; the coroutine then finds cut_ set and unwinds to
// run(), which writes the final outcome.
void ForwardConnection::cut() {
  asio::post(strand_, [self = shared_from_this()] {
    self->cut_ = true;
    error_code ignored;
    self->local_.close(ignored);
    self->close_upstream();
    self->event_.cancel();
  });
}

// Works in any state, with or without a connection. The key and the buffer go too, because bytes
// left from the old connection must not be read as the start of a response on the next one.
void ForwardConnection::close_upstream() {
  error_code ignored;
  resolver_.cancel();
  if (up_tls_) up_tls_->next_layer().close(ignored);
  if (up_plain_) up_plain_->close(ignored);
  up_tls_.reset();
  up_plain_.reset();
  up_key_.clear();
  up_buffer_.clear();
}

// Starts the limit for the operation that follows. An upstream limit closes the socket but leaves
// the stream object in place, since the pending read still uses it. A local limit just cancels the
// read and keeps the socket open, so that a 408 can still be sent on it.
void ForwardConnection::arm(Duration limit, bool upstream) {
  armed_ = true;
  limit_hit_ = false;
  limit_.expires_after(timer_length(limit));
  limit_.async_wait([self = shared_from_this(), upstream](const error_code& ec) {
    // Cancelling the timer cannot recall a handler that is already queued as expired, so the flag
    // is checked as well as the error code.
    if (ec || !self->armed_) return;
    self->limit_hit_ = true;
    error_code ignored;
    if (upstream) {
      if (self->up_tls_) self->up_tls_->next_layer().close(ignored);
      if (self->up_plain_) self->up_plain_->close(ignored);
    } else {
      self->local_.cancel(ignored);
    }
  });
}

void ForwardConnection::disarm() {
  armed_ = false;
  limit_.cancel();
}

// Keeps the first error and ignores later ones, so the report names what went wrong first rather
// than what followed from it.
void ForwardConnection::end_with(std::string message, std::optional<Error> cause) {
  if (outcome_.error) return;
  Error error = unexpected(std::move(message));
  if (cause) error.with_source(std::move(*cause));
  outcome_.error = std::move(error);
}

// Answers from the forward itself, without the guest, and announces that the connection closes.
// Callers return false afterwards.
asio::awaitable<void> ForwardConnection::reply_local(unsigned status, std::string_view text) {
  // A status line holds exactly three digits, so a value outside 100 to 999 is replaced.
  if (status < 100 || status > 999) status = 502;
  http::response<http::string_body> reply{static_cast<http::status>(status), 11};
  reply.set(http::field::content_type, "text/plain; charset=utf-8");
  reply.set(http::field::connection, "close");
  reply.body() = std::string(text);
  reply.prepare_payload();
  auto [ec, n] = co_await http::async_write(local_, reply, kAwait);
  if (ec) co_return;
  // A lingering close: the client may still be sending what the reply
  // refused, and closing with unread bytes would reset the connection before
  // it reads the reply.
  error_code ignored;
  local_.shutdown(tcp::socket::shutdown_send, ignored);
  std::vector<char> sink(kPiece);
  // Armed once for the whole drain, not per read: with a head_timeout of 5 seconds, a client that
  // keeps sending is read for 5 seconds in total, then the read is cancelled.
  arm(config_->head_timeout, false);
  for (;;) {
    auto [rec, got] = co_await local_.async_read_some(asio::buffer(sink), kAwait);
    if (rec || cut_) break;
  }
  disarm();
}

asio::awaitable<std::optional<std::string>> ForwardConnection::connect_upstream(const Endpoint& e) {
  // The scheme is part of the key, so host h on port 443 gives s:h:443 over TLS and p:h:443 in the
  // clear, and one is never reused for the other.
  const std::string key = std::string(e.tls ? "s:" : "p:") + e.host + ":" + std::to_string(e.port);
  const bool open = (up_tls_ && up_tls_->next_layer().is_open()) || (up_plain_ && up_plain_->is_open());
  // Kept-alive requests to the same endpoint share one upstream connection. A changed endpoint,
  // which can happen because it is read anew for each request, falls through to a fresh connect.
  if (open && key == up_key_) co_return std::nullopt;
  close_upstream();
  std::optional<std::string> failure;
  if (e.tls) {
    up_tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(tcp::socket(strand_), *config_->tls);
    failure = co_await net::connect_endpoint(resolver_, up_tls_->next_layer(), up_tls_.get(), e);
  } else {
    up_plain_ = std::make_unique<tcp::socket>(strand_);
    failure = co_await net::connect_endpoint(resolver_, *up_plain_, nullptr, e);
  }
  // The half-made socket is dropped before returning, so the next call cannot mistake it for an
  // open connection.
  if (failure) {
    close_upstream();
    co_return failure;
  }
  // Recorded after success, so a key is present just for a connection that was fully set up.
  up_key_ = key;
  co_return std::nullopt;
}

// Copies bytes both ways until both directions have ended; an end in one
// direction is passed on as a shutdown of the other side's write half.
template <class Up>
asio::awaitable<void> ForwardConnection::pipe(Up& up) {
  // The copies below use this frame's variables by reference, so pipe() must not return before
  // both have finished.
  auto self = shared_from_this();
  int running = 2;
  std::optional<std::string> failure;
  auto copy = [&](auto& from, auto& to, beast::flat_buffer& leftover, bool to_is_local) -> asio::awaitable<void> {
    // Bytes that arrived together with the request or the 101 head already sit in the buffer. They
    // go out before anything is read from the socket, which keeps the stream in order.
    if (leftover.size() > 0) {
      auto [wec, n] = co_await asio::async_write(to, leftover.data(), kAwait);
      leftover.consume(leftover.size());
      if (wec) {
        if (!failure) failure = wec.message();
        co_return;
      }
    }
    std::vector<char> buffer(kPiece);
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), kAwait);
      // A read can deliver bytes along with an error, so the bytes are passed on before the error
      // is looked at.
      if (n > 0) {
        auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kAwait);
        if (wec) {
          if (!failure && !cut_) failure = wec.message();
          co_return;
        }
      }
      if (rec) {
        // A peer that closes without a TLS closing message gives stream_truncated; for a pipe that
        // is an ordinary end, like eof. Errors caused by a cut are not recorded either, since
        // run() reports the cut itself.
        const bool ended = rec == asio::error::eof || rec == asio::ssl::error::stream_truncated;
        if (!ended && !failure && !cut_) failure = rec.message();
        error_code ignored;
        if (to_is_local)
          local_.shutdown(tcp::socket::shutdown_send, ignored);
        else
          beast::get_lowest_layer(up).shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  };
  // Runs on the strand, so the plain counter is enough. The cancel wakes the loop below, which
  // checks the counter again and waits on if one direction is still running.
  auto done = [self, &running](std::exception_ptr) {
    --running;
    self->event_.cancel();
  };
  asio::co_spawn(strand_, copy(local_, up, local_buffer_, false), done);
  asio::co_spawn(strand_, copy(up, local_, up_buffer_, true), done);
  while (running > 0) co_await event_.async_wait(kAwait);
  if (failure) end_with("the upgraded connection ended abnormally: " + *failure);
}

// Sends the request and streams the answer back piece by piece, for a plain or a TLS upstream
// alike. Returns whether the client's connection can take another request. Before the reply head
// is sent, failures go to x.handler_failure; after it, a guest failure goes straight to
// end_with(), as no other status can be sent any more.
template <class Up>
asio::awaitable<bool> ForwardConnection::exchange_with(Up& up, Exchange& x) {
  const std::uint16_t port = config_->guest_port;
  auto [wec, written] = co_await http::async_write(up, x.out, kAwait);
  (void)written;
  if (wec) {
    x.handler_failure = unexpected("forwarding the request to the endpoint failed: " + wec.message());
    close_upstream();
    co_return false;
  }
  http::response_parser<http::buffer_body> parser;
  // Responses are streamed rather than stored, so their size needs no bound.
  parser.body_limit(boost::none);
  // The answer to a HEAD request may declare a length, but no body follows; without this the
  // parser would wait for one until the limit.
  if (x.head) parser.skip(true);
  arm(config_->guest_timeout, true);
  auto [hec, hn] = co_await http::async_read_header(up, up_buffer_, parser, kAwait);
  disarm();
  // Looked at before the error code, because the limit works by closing the socket and the read
  // then fails with an error that hides the real reason.
  if (limit_hit_) {
    x.handler_failure = unexpected("the guest's response head timed out");
    close_upstream();
    co_return false;
  }
  if (hec) {
    x.handler_failure = unexpected("forwarding the request to the endpoint failed: " + hec.message());
    close_upstream();
    co_return false;
  }
  auto& head = parser.get();
  // Held as a 16-bit number because the status is compared, looked up and reported below.
  const auto status = static_cast<std::uint16_t>(head.result_int());
  // A 401, 403 or 502 passes through unchanged (the app in the VM may refuse
  // too); through the endpoint proxy it is also listed with its explanation.
  std::optional<Refusal> refusal;
  if (auto text = forward::refusal_text(status, port); text && config_->session.proxy())
    refusal = Refusal{*text, status};

  forward::Headers headers;
  for (const auto& field : head) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  forward::strip_hop_by_hop(headers, status == 101);
  http::response<http::buffer_body> reply;
  reply.result(status);
  reply.version(11);
  for (const auto& [name, value] : headers) reply.insert(name, value);

  // After the head is written the connection stops being HTTP: the event is recorded, bytes are
  // copied until both directions end, and neither side is used for another request.
  if (status == 101) {
    reply.body().data = nullptr;
    reply.body().more = false;
    http::response_serializer<http::buffer_body> serializer{reply};
    auto [lec, ln] = co_await http::async_write_header(local_, serializer, kAwait);
    if (lec) co_return false;
    outcome_.events.push_back(forward::Exchange{101, true});
    co_await pipe(up);
    close_upstream();
    co_return false;
  }

  // Chooses how the reply is framed. A length declared by the guest is passed on. A response
  // without a body or a length gets length 0, except for HEAD, 1xx, 204 and 304. A body of unknown
  // length, such as one the guest ends by closing, is sent chunked, so the client can see its end
  // while the connection stays open.
  const bool empty = parser.is_done();
  if (empty) {
    reply.body().data = nullptr;
    reply.body().more = false;
    if (auto length = parser.content_length()) reply.content_length(*length);
    else if (!x.head && status >= 200 && status != 204 && status != 304) reply.content_length(0);
  } else if (auto length = parser.content_length()) {
    reply.content_length(*length);
  } else {
    reply.chunked(true);
  }
  // The two sides are kept alive separately: the client's request decides for the local
  // connection, the guest's response for the upstream one.
  const bool guest_keeps = parser.keep_alive();
  reply.keep_alive(x.keep_alive);
  http::response_serializer<http::buffer_body> serializer{reply};
  auto [lec, ln] = co_await http::async_write_header(local_, serializer, kAwait);
  // The guest's body has not been read yet, so the upstream connection cannot carry another
  // request. A client that has gone away is not recorded as an error.
  if (lec) {
    close_upstream();
    co_return false;
  }
  if (!empty) {
    std::vector<char> piece(kPiece);
    while (!parser.is_done()) {
      // The parser moves these two fields forward as it fills the piece, so they are reset on each
      // pass.
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      // Armed again for each piece, so a long body gets guest_timeout per piece rather than for
      // the whole.
      arm(config_->guest_timeout, true);
      auto [rec, rn] = co_await http::async_read(up, up_buffer_, parser, kAwait);
      disarm();
      if (limit_hit_) {
        close_upstream();
        end_with("the local HTTP connection failed: reading the guest's response body timed out");
        co_return false;
      }
      // The parser reports need_buffer when the piece is full; that is the normal way for a pass
      // to end.
      if (rec && rec != http::error::need_buffer) {
        close_upstream();
        end_with("the local HTTP connection failed: reading the guest's response body failed: " + rec.message());
        co_return false;
      }
      // The parser leaves the unused room in size: 65536 minus 65000 left means 536 bytes arrived.
      // Zero can mean that just the end of the message was read, which the loop condition then
      // sees.
      const std::size_t got = piece.size() - parser.get().body().size;
      if (got == 0) continue;
      reply.body().data = piece.data();
      reply.body().size = got;
      // Tells the serializer that more will come, so it stops with need_buffer after this piece
      // instead of finishing the message.
      reply.body().more = true;
      auto [pec, pn] = co_await http::async_write(local_, serializer, kAwait);
      if (pec && pec != http::error::need_buffer) {
        close_upstream();
        co_return false;
      }
    }
    // The closing write with no data lets the serializer finish the message, which for a chunked
    // reply means sending the last chunk.
    reply.body().data = nullptr;
    reply.body().size = 0;
    reply.body().more = false;
    auto [fec, fn] = co_await http::async_write(local_, serializer, kAwait);
    if (fec) {
      close_upstream();
      co_return false;
    }
  } else {
    auto [fec, fn] = co_await http::async_write(local_, serializer, kAwait);
    if (fec) {
      close_upstream();
      co_return false;
    }
  }
  if (refusal)
    outcome_.events.push_back(std::move(*refusal));
  else
    outcome_.events.push_back(forward::Exchange{status, false});
  if (!guest_keeps) close_upstream();
  co_return x.keep_alive;
}

// Serves one request; false when the connection ends with it.
asio::awaitable<bool> ForwardConnection::serve_one(const tunnel::ListenAddress& local, bool& answered) {
  const ForwardConfig& config = *config_;
  // The head is parsed without a body first, so the host and the declared length can be refused
  // before the body is read.
  http::request_parser<http::empty_body> head_parser;
  head_parser.header_limit(kHeadLimit);
  head_parser.body_limit(boost::none);  // checked below, with the forward's own answer
  arm(config.head_timeout, false);
  auto [hec, hn] = co_await http::async_read_header(local_, local_buffer_, head_parser, kAwait);
  disarm();
  if (cut_) co_return false;
  if (hec) {
    // Idle means that not one byte of a new request has arrived. A client that closes then has
    // ended normally, and so has one that stays silent past the limit after an earlier answer.
    // Silence before the first request, or a head that breaks off, is reported as an error.
    const bool idle = !head_parser.got_some() && local_buffer_.size() == 0;
    if (idle && (hec == http::error::end_of_stream || hec == asio::error::eof || hec == asio::error::connection_reset))
      co_return false;
    if (limit_hit_ && idle && answered) co_return false;
    end_with("the local HTTP connection failed: " +
             (limit_hit_ ? std::string("timed out reading the request head") : hec.message()));
    co_return false;
  }
  auto& head = head_parser.get();

  // Host fields are collected with their duplicates, so host_names_local() judges what was really
  // sent. This refusal is recorded as an event; the 413, 408 and 400 replies below are not.
  std::vector<std::string_view> hosts;
  for (const auto& field : head)
    if (field.name() == http::field::host) hosts.emplace_back(field.value().data(), field.value().size());
  if (!forward::host_names_local(hosts, local)) {
    outcome_.events.push_back(Refusal{std::string(forward::kBadHost), 403});
    co_await reply_local(403, forward::kBadHost);
    co_return false;
  }
  if (auto length = head.find(http::field::content_length); length != head.end()) {
    auto declared = forward::declared_length(std::string_view(length->value().data(), length->value().size()));
    // With the default limit of 16777216 bytes, a declared length of 16777217 is refused here and
    // 16777216 goes on.
    if (declared && *declared > config.body_limit) {
      co_await reply_local(413, forward::kTooLarge);
      co_return false;
    }
  }

  // Continues from the head already parsed. The limit is now enforced during the read, which
  // covers bodies that declare no length, such as chunked ones.
  http::request_parser<http::string_body> parser{std::move(head_parser)};
  parser.body_limit(config.body_limit);
  arm(config.body_timeout, false);
  auto [bec, bn] = co_await http::async_read(local_, local_buffer_, parser, kAwait);
  disarm();
  if (cut_) co_return false;
  // Comes before the check of bec, because the limit cancels the read and its error would
  // otherwise be answered as a malformed request.
  if (limit_hit_) {
    co_await reply_local(408, forward::kBodyTimedOut);
    co_return false;
  }
  if (bec == http::error::body_limit) {
    co_await reply_local(413, forward::kTooLarge);
    co_return false;
  }
  if (bec) {
    co_await reply_local(400, forward::kMalformed);
    co_return false;
  }
  auto request = parser.release();

  Exchange x;
  x.head = request.method() == http::verb::head;
  x.upgrade = request.find(http::field::upgrade) != request.end();
  // Taken from the client's own request, before its connection headers are stripped for the way
  // upstream.
  x.keep_alive = request.keep_alive();

  // Proxy headers for the guest port.
  forward::Headers proxy_headers;
  if (auto cache = config.session.proxy()) {
    // The lookup runs on the executor while this coroutine waits on event_.
    auto lookup = std::make_shared<rt::JoinHandle<Result<session::ProxyToken>>>(
        rt::spawn(*config.executor, session::auth_for_port(cache, config.guest_port), /*abort_on_drop=*/true));
    // Shared rather than local, because after a cut this frame can be gone before the callback
    // runs.
    auto ready = std::make_shared<bool>(false);
    lookup->on_ready([self = shared_from_this(), ready] {
      // Setting the flag on the strand means no wake-up is lost: the loop checks the flag before
      // each wait, and the two cannot run at the same time.
      asio::post(self->strand_, [self, ready] {
        *ready = true;
        self->event_.cancel();
      });
    });
    while (!*ready && !cut_) co_await event_.async_wait(kAwait);
    if (cut_) co_return false;
    auto outcome = lookup->take();
    if (!outcome.has_value()) {
      end_with("the local HTTP connection failed: the request handler failed");
      co_return false;
    }
    auto& token = outcome.value();
    if (!token.ok()) {
      end_with("the local HTTP connection failed: the request handler failed", token.error());
      co_return false;
    }
    for (auto& pair : session::proxy_headers_except_port(*token)) proxy_headers.push_back(pair);
    proxy_headers.emplace_back("X-aws-proxy-port", std::to_string(config.guest_port));
  }

  // Where it goes.
  std::string target(request.target());
  // Read for each request, so a changed endpoint takes effect on a connection that is already
  // open.
  const std::string endpoint_text = config.session.endpoint();
  std::string url = forward::target_url(endpoint_text, target.empty() ? "/" : target);
  HttpUrl parsed;
  if (auto why = take_apart_http_url(url, parsed)) {
    end_with("the local HTTP connection failed: the request handler failed",
             Error::invalid_arg(redact_url(endpoint_text) + " is not an endpoint a request can be addressed to: " + *why));
    co_return false;
  }
  // Through the proxy the endpoint's own port stays and the guest port travels in a header;
  // without it the guest port is dialled directly. For guest port 8080 that is X-aws-proxy-port:
  // 8080 in the first case and host:8080 in the second.
  if (!config.session.proxy()) parsed.endpoint.port = config.guest_port;

  // The outgoing request.
  forward::Headers headers;
  for (const auto& field : request) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  forward::strip_hop_by_hop(headers, x.upgrade);
  x.out.method_string(request.method_string());
  x.out.target(parsed.target);
  x.out.version(11);
  x.out.set(http::field::host, parsed.endpoint.authority());
  // The client's own proxy headers are dropped so they cannot stand beside the session's. Host was
  // set above, and the length headers no longer fit, since the body is now held whole. insert()
  // keeps repeated fields, where set() would leave just the last.
  for (const auto& [name, value] : headers) {
    const std::string lower = ascii_lowercase(name);
    if (lower == "x-aws-proxy-auth" || lower == "x-aws-proxy-port" || lower == "host" ||
        lower == "transfer-encoding" || lower == "content-length")
      continue;
    x.out.insert(name, value);
  }
  for (const auto& [name, value] : proxy_headers) x.out.insert(name, value);
  x.out.body() = std::move(request.body());
  // A POST, PUT or PATCH with an empty body still states length 0, while an empty GET states none.
  if (!x.out.body().empty() || request.method() == http::verb::post || request.method() == http::verb::put ||
      request.method() == http::verb::patch)
    x.out.content_length(x.out.body().size());

  if (auto failure = co_await connect_upstream(parsed.endpoint)) {
    end_with("the local HTTP connection failed: the request handler failed",
             unexpected("forwarding the request to the endpoint failed: " + *failure));
    co_return false;
  }
  bool more = false;
  if (up_tls_)
    more = co_await exchange_with(*up_tls_, x);
  else
    more = co_await exchange_with(*up_plain_, x);
  // The client has received nothing at this point, and the connection closes without an HTTP
  // reply.
  if (x.handler_failure) {
    end_with("the local HTTP connection failed: the request handler failed", std::move(*x.handler_failure));
    co_return false;
  }
  answered = true;
  co_return more && !cut_;
}

asio::awaitable<forward::ForwardOutcome> ForwardConnection::run() {
  auto self = shared_from_this();
  error_code ec;
  const auto local_end = local_.local_endpoint(ec);
  if (ec) {
    outcome_.error = unexpected("reading the local forward address failed: " + ec.message());
    co_return outcome_;
  }
  const tunnel::ListenAddress local = listen_address_of(local_end);
  bool answered = false;
  for (;;) {
    bool more = co_await serve_one(local, answered);
    if (!more) break;
  }
  // A cut replaces the whole outcome, including events gathered so far and errors that closing the
  // sockets caused.
  if (cut_) outcome_ = {{}, unexpected(tunnel::kCutMessage)};
  close_upstream();
  error_code ignored;
  local_.shutdown(tcp::socket::shutdown_both, ignored);
  local_.close(ignored);
  co_return outcome_;
}

// Each connection gets a strand of its own, so its handlers run one at a time while different
// connections can run in parallel; the configuration is shared between them.
serve::ConnectionKind<forward::ForwardOutcome> forward_connections(std::shared_ptr<const ForwardConfig> config) {
  return {[config = std::move(config)](asio::io_context& io, tcp::socket&& local) {
            return std::make_shared<ForwardConnection>(asio::make_strand(io), std::move(local), config);
          },
          &ForwardConnection::crashed};
}

}  // namespace quorvel::edges::forward_io
