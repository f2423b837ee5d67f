/*
 * Carries one accepted TCP connection over one WebSocket, as plain bytes or, when the
 * configuration has an identity, as Noise messages. run() opens the link, lets pump() start an
 * upload and a download coroutine on it, and closes both sides once an outcome stands. The members
 * need no lock because the coroutines and handlers that touch them run on one strand. Coroutines
 * wait for each other by parking on event_ and testing their condition again after each wake.
 */
#include "edges/tunnel/tunnel_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <span>
#include <string>

#include "app/ports/http.hpp"
#include "app/session/proxy.hpp"
#include "domain/tunnel/link.hpp"
#include "domain/url.hpp"
#include "edges/websocket/ws_client.hpp"

namespace quorvel::edges::tunnel_io {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

class Connection final : public serve::Connection<tunnel::ConnectionOutcome>,
                         public std::enable_shared_from_this<Connection> {
 public:
  using Outcome = tunnel::ConnectionOutcome;
  static Outcome crashed(std::string message) { return tunnel::Failed{Error(ErrorKind::Unexpected, std::move(message))}; }

  // `local` must belong to `strand`'s io_context; everything runs on `strand`.
  Connection(Strand strand, tcp::socket local, std::shared_ptr<const TunnelConfig> config);

  // Runs run() on the connection's strand.
  void start(rt::UniqueFunction<void(std::exception_ptr, Outcome)> ended) override;

  // Ends the connection at once from any thread; run() then returns soon,
  // and its outcome is to be read as cut.
  void cut() override;

 private:
  // Opens the link and pumps both ways until the connection ends.
  asio::awaitable<tunnel::ConnectionOutcome> run();
  struct Ready;
  asio::awaitable<std::optional<tunnel::ConnectionOutcome>> open();
  asio::awaitable<std::optional<tunnel::ConnectionOutcome>> identity_handshake();
  template <class Stream>
  asio::awaitable<void> pump(Stream& stream);
  template <class Stream>
  asio::awaitable<void> upload(Stream& stream);
  template <class Stream>
  asio::awaitable<void> download(Stream& stream);
  // The error's text, or none once the frame went out.
  template <class Stream>
  asio::awaitable<std::optional<std::string>> send(Stream& stream, std::span<const std::uint8_t> bytes);
  // Reads one whole message of fewer than 65,536 bytes into `into`.
  template <class Stream>
  asio::awaitable<boost::system::error_code> read_message(Stream& stream, NoiseBytes& into, bool& too_long);
  void arm_limit();
  template <class Stream>
  asio::awaitable<void> finish(Stream& stream, bool marker);
  asio::awaitable<void> wait_event();
  void notify();
  bool verified() const { return config_->identity.has_value(); }
  tunnel::ConnectionOutcome unproven_or_truncated(std::optional<std::uint16_t> code) const;
  void end_local(bool reset);

  Strand strand_;
  tcp::socket local_;
  std::shared_ptr<const TunnelConfig> config_;
  asio::steady_timer event_;  // never expires: cancelled to wake waiters
  asio::steady_timer open_limit_;
  std::unique_ptr<ws::Link> link_;
  std::unique_ptr<NoiseTransport> transport_;
  // Taken from the handshake reply; it decides whether an end without a marker counts as Truncated
  // or only as Unproven.
  bool peer_sends_end_ = false;
  // What is still sent on the WebSocket once the outcome stands: nothing, a Close frame, or the
  // encrypted end marker followed by a Close frame.
  enum class Finish : std::uint8_t { None, Close, MarkerAndClose };
  void decide(tunnel::ConnectionOutcome outcome, Finish finish);
  Finish finish_ = Finish::None;
  bool credential_ready_ = false;
  bool limit_armed_ = false;
  bool cut_ = false;
  bool timed_out_ = false;
  // True while a send() is in flight; Beast allows only one outstanding write per stream.
  bool writing_ = false;
  bool local_ended_ = false;  // this side sent its end-of-stream marker
  bool peer_ended_ = false;   // the daemon's marker arrived
  // Pump halves that have not returned yet. They hold references into link_, so run() must not
  // return while this is above zero.
  int running_ = 0;
  std::optional<tunnel::ConnectionOutcome> outcome_;
};

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using namespace quorvel::tunnel;

// A Noise message may hold at most 65,535 bytes including its authentication tag, so a full plain
// chunk has to stay below that; 32,768 leaves ample room.
constexpr std::size_t kVerifiedChunk = 32768;
constexpr std::size_t kPlainChunk = 65536;
constexpr std::size_t kMessageLimit = 65536;  // a message must be shorter

Failed failed(std::string message) { return Failed{Error(ErrorKind::Unexpected, std::move(message))}; }

std::string handshake_failure(std::uint16_t port, const std::string& why) {
  return "the tunnel handshake to port " + std::to_string(port) + " failed: " + why +
         ". Every endpoint-proxy WebSocket failure is close code 1006 with no reason, so if this names nothing, "
         "retry the port over HTTPS to tell a scope mistake (403) from a dead server (502).";
}

std::string did_not_verify(std::uint16_t port) {
  return "the identity handshake reply did not verify against the pinned key and expected tunnel context "
         "(protocol " + std::string(kProtocolVersion) + ", route " + std::string(kRoute) + ", guest port " +
         std::to_string(port) + ")";
}

// A read that failed after a Close frame arrived (the reply could not be
// sent) still ended with that Close frame.
template <class Stream>
bool closed_by_peer(Stream& stream, const error_code& ec) {
  return ec == websocket::error::closed || (ec && stream.reason().code != websocket::close_code::none);
}

// A TLS peer that drops the connection without close_notify shows up as stream_truncated instead
// of eof.
bool end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Whole seconds print as "30s"; anything with a fraction prints in milliseconds, so 1 s and
// 500,000,000 ns give 1 * 1000 + 500, "1500ms". Parts below a millisecond are dropped.
std::string seconds_text(Duration d) {
  if (d.nanos == 0) return std::to_string(d.secs) + "s";
  return std::to_string(d.secs * 1000 + d.nanos / 1'000'000) + "ms";
}

// A limit as a timer length; a century stands for forever.
asio::steady_timer::duration timer_length(Duration d) {
  constexpr std::uint64_t kCentury = 100ULL * 365 * 86400;
  // Capped before the conversion, because a clock that counts 64-bit nanoseconds overflows after
  // about 292 years.
  if (d.secs > kCentury) d = Duration::from_secs(kCentury);
  return std::chrono::duration_cast<asio::steady_timer::duration>(d.to_chrono());
}

// A Close frame's outcome: Refused for a code other than 1000, else none.
template <class Stream>
std::optional<std::uint16_t> close_code(Stream& stream) {
  const auto code = static_cast<std::uint16_t>(stream.reason().code);
  // Zero is Beast's close_code::none, which it also reports for a Close frame that carries no
  // status, so an empty result does not prove that no Close frame came.
  if (code == 0) return std::nullopt;
  return code;
}

}  // namespace

Connection::Connection(Strand strand, tcp::socket local, std::shared_ptr<const TunnelConfig> config)
    : strand_(std::move(strand)),
      local_(std::move(local)),
      config_(std::move(config)),
      event_(strand_, asio::steady_timer::time_point::max()),
      open_limit_(strand_) {}

// Wakes whoever is waiting at this moment and leaves no trace for later waits. That loses nothing
// as long as a waiter tests its condition on the strand right before wait_event() and again after
// it, which is why the waits sit in while loops.
void Connection::notify() { event_.cancel(); }

asio::awaitable<void> Connection::wait_event() { co_await event_.async_wait(kAwait); }

// The first outcome wins. Both halves may fail in turn when the connection breaks, and the later,
// secondary error must not replace the cause or the finish chosen with it.
void Connection::decide(ConnectionOutcome outcome, Finish finish) {
  if (outcome_) return;
  outcome_ = std::move(outcome);
  finish_ = finish;
  notify();
}

// A missing end marker proves lost data only if the peer announced in the handshake that it sends
// one; without that promise the end is merely Unproven.
ConnectionOutcome Connection::unproven_or_truncated(std::optional<std::uint16_t> code) const {
  if (peer_sends_end_) return Truncated{code};
  return Unproven{};
}

void Connection::start(rt::UniqueFunction<void(std::exception_ptr, Outcome)> ended) {
  asio::co_spawn(strand_, run(), std::move(ended));
}

void Connection::cut() {
  // Posted because the caller may be on any thread while the members belong to the strand. Unlike
  // decide(), this overwrites an outcome that already stands, and Finish::None keeps pump() from
  // starting a close handshake on the aborted link. Aborting the link and closing the local socket
  // make pending reads and writes return.
  asio::post(strand_, [self = shared_from_this()] {
    self->cut_ = true;
    self->outcome_.reset();
    self->outcome_ = failed(kCutMessage);
    self->finish_ = Finish::None;
    if (self->link_) self->link_->abort();
    self->end_local(true);
    self->notify();
  });
}

void Connection::arm_limit() {
  limit_armed_ = true;
  open_limit_.expires_after(timer_length(config_->session.request_timeout()));
  open_limit_.async_wait([self = shared_from_this()](const error_code& ec) {
    // Cancelling cannot recall a handler that is already queued after expiry; it still arrives
    // without an error. Clearing limit_armed_ before the cancel turns such a late call into a
    // no-op.
    if (ec || !self->limit_armed_) return;
    self->timed_out_ = true;
    if (self->link_) self->link_->abort();
    self->notify();
  });
}

// Does nothing once the socket is closed, so cut() and run() may both call it.
void Connection::end_local(bool reset) {
  if (!local_.is_open()) return;
  error_code ec;
  if (reset) {
    // Linger with zero seconds makes close() send a TCP reset, so the local client sees an error
    // instead of a normal end of data. If the option cannot be set, the client might take partial
    // data for complete, so the outcome becomes a failure; a cut keeps its own message.
    local_.set_option(asio::socket_base::linger(true, 0), ec);
    if (ec && outcome_ && !cut_) outcome_ = failed("could not reset the local tunnel connection: " + ec.message());
  } else {
    local_.shutdown(tcp::socket::shutdown_both, ec);
  }
  local_.close(ec);
}

// Writes one message, waiting its turn behind any other send(), since upload() may still be
// writing when finish() wants to send the marker. All waiters wake together and the first to run
// takes the flag, hence the loop. The bytes must stay valid until the call has been awaited.
template <class Stream>
asio::awaitable<std::optional<std::string>> Connection::send(Stream& stream, std::span<const std::uint8_t> bytes) {
  while (writing_) co_await wait_event();
  writing_ = true;
  auto [ec, n] = co_await stream.async_write(asio::buffer(bytes.data(), bytes.size()), kAwait);
  writing_ = false;
  notify();
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

// Gathers the pieces of a message until Beast reports it complete. A message of 65,535 bytes
// passes; one of 65,536 fills the buffer and is flagged too_long, whether or not more would
// follow. On an error `into` is left empty.
template <class Stream>
asio::awaitable<error_code> Connection::read_message(Stream& stream, NoiseBytes& into, bool& too_long) {
  into.resize(kMessageLimit);
  std::size_t size = 0;
  too_long = false;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(into.data() + size, kMessageLimit - size), kAwait);
    size += n;
    if (ec) {
      into.clear();
      co_return ec;
    }
    if (stream.is_message_done()) break;
    // With the buffer full, the next read would get a zero-length buffer and could make no
    // progress.
    if (size == kMessageLimit) {
      // Refused unread beyond the limit: the connection ends here.
      too_long = true;
      break;
    }
  }
  if (size >= kMessageLimit) too_long = true;
  into.resize(size);
  co_return error_code{};
}

// Returns nothing when the link is ready for pumping, otherwise the outcome that ended the
// attempt. A single time limit spans the credential lookup, the WebSocket handshake and the
// identity handshake together.
asio::awaitable<std::optional<ConnectionOutcome>> Connection::open() {
  const TunnelConfig& config = *config_;
  const std::uint16_t port = config.guest_port;
  const session::Session& session = config.session;
  arm_limit();
  auto limit_passed = [&]() -> std::optional<ConnectionOutcome> {
    // A cut comes before a timeout, and outcome_ is certain to be set here because cut() sets both
    // in one handler.
    if (cut_) return *outcome_;
    if (timed_out_) return failed(handshake_failure(port, "timed out after " + seconds_text(session.request_timeout())));
    return std::nullopt;
  };

  ws::Offer offer;
  if (auto cache = session.proxy()) {
    // The lookup runs on the executor, so its ready callback only posts to the strand and touches
    // no member itself. This pointer is the only owner of the handle: returning early on a cut or
    // a timeout drops it and aborts the lookup.
    auto lookup = std::make_shared<rt::JoinHandle<Result<session::ProxyToken>>>(
        rt::spawn(*config.executor, session::auth_for_port(cache, port), /*abort_on_drop=*/true));
    lookup->on_ready([self = shared_from_this()] {
      asio::post(self->strand_, [self] {
        self->credential_ready_ = true;
        self->notify();
      });
    });
    while (!credential_ready_ && !cut_ && !timed_out_) co_await wait_event();
    if (auto ended = limit_passed()) co_return ended;
    auto outcome = lookup->take();
    if (!outcome.has_value()) co_return failed("could not obtain the proxy credential: the lookup ended abnormally");
    Result<session::ProxyToken>& token = outcome.value();
    if (!token.ok()) co_return Failed{token.error()};
    auto credential = session::proxy_auth_from_token_map(*token);
    if (!credential.ok()) co_return Failed{credential.error()};
    offer.subprotocols = link_subprotocols(*credential, port);
  }

  const std::string url = link_url(session.endpoint(), port, verified());
  std::string as_http = url.substr(0, 3) == "ws:" ? "http:" + url.substr(3) : "https:" + url.substr(4);
  HttpUrl parsed;
  if (auto why = take_apart_http_url(as_http, parsed))
    co_return failed(redact_url(url) + " is not a usable WebSocket URL: " + *why);
  for (const auto& p : offer.subprotocols)
    if (!http::is_field_value(p))
      co_return failed("the minted subprotocols are not a legal header value: invalid header value");
  // The token is the caller's: no retry can send it.
  if (!http::is_field_value(session.agent_token()))
    co_return Failed{Error::invalid_arg("the agent token is not a legal header value: invalid header value")};
  offer.bearer = session.agent_token();

  // From here on a cut or the time limit can abort the link. Earlier they could only set their
  // flags, which is why the credential wait tests those itself.
  link_ = std::make_unique<ws::Link>(strand_, parsed, *config.tls);
  auto why = co_await link_->open(offer);
  // Asked before looking at `why`: an aborted link reports some error of its own, which would hide
  // that a cut or the time limit caused it.
  if (auto ended = limit_passed()) co_return ended;
  if (why) co_return failed(handshake_failure(port, *why));

  if (verified()) {
    auto ended = co_await identity_handshake();
    if (auto passed = limit_passed()) co_return passed;
    if (ended) co_return ended;
  }
  // The limit covers opening only; an established connection may stay idle or run for as long as
  // it likes.
  limit_armed_ = false;
  open_limit_.cancel();
  co_return std::nullopt;
}

// Sends the first Noise message, checks the reply, switches to transport keys and sends the ready
// marker. Sets peer_sends_end_ and transport_, which the verified paths of upload(), download()
// and finish() depend on.
asio::awaitable<std::optional<ConnectionOutcome>> Connection::identity_handshake() {
  const std::uint16_t port = config_->guest_port;
  const TunnelIdentity& identity = *config_->identity;
  // Noise mixes the prologue into the handshake hash, so a peer that used a different one, for
  // instance for another port, produces a reply that does not verify.
  const auto prologue_bytes = prologue(port);
  auto started = config_->noise->start(NoiseRole::Initiator, identity.host_seed().expose_secret(),
                                       identity.vm_public_key(), prologue_bytes);
  if (!started.ok()) co_return failed("could not build the identity initiator: " + started.error().message());
  auto& handshake = *started;
  NoiseBytes message;
  const std::uint8_t capability = kHostSendsEnd;
  if (auto written = handshake->write_message(std::span(&capability, 1), message); !written.ok())
    co_return failed("writing the identity handshake failed: " + written.error().message());

  // A generic lambda because visit() hands over the link's concrete stream. Its coroutine reaches
  // the captures through the closure object, so `exchange` has to stay a named local until the
  // await below is over.
  auto exchange = [&](auto& stream) -> asio::awaitable<std::optional<ConnectionOutcome>> {
    auto sent = co_await send(stream, message);
    if (sent) co_return failed("the tunnel closed before the identity handshake could be sent");
    NoiseBytes reply, payload;
    for (;;) {
      bool too_long = false;
      auto ec = co_await read_message(stream, reply, too_long);
      // Tested before the plain errors because a Close frame can come together with one. Status
      // 1000 or no status ends as Clean, while for example 1011 ends as Refused with the peer's
      // reason.
      if (closed_by_peer(stream, ec)) {
        auto code = close_code(stream);
        if (code && *code != 1000) co_return Refused{*code, std::string(stream.reason().reason.data(), stream.reason().reason.size())};
        co_return Clean{};
      }
      if (end_of_stream(ec)) co_return failed("the tunnel closed mid-handshake with no close frame");
      if (ec) co_return failed("the tunnel failed mid-handshake: " + ec.message());
      // Text messages are passed over while waiting for the reply; once the tunnel is verified,
      // download() treats one as a failure.
      if (stream.got_text()) continue;
      if (too_long || !handshake->read_message(reply, payload).ok()) co_return failed(did_not_verify(port));
      break;
    }
    // Bit 0 of the first payload byte announces end markers: 3 sets it, 2 does not, and an empty
    // payload counts as no.
    peer_sends_end_ = !payload.empty() && (payload[0] & 1) != 0;
    auto split = handshake->split();
    if (!split.ok()) co_return failed("entering transport mode failed: " + split.error().message());
    transport_ = std::move(split).value();
    // Sent before pump() starts, so the peer gets it as the first transport message, ahead of any
    // data.
    NoiseBytes marker;
    auto sealed = transport_->encrypt(
        std::span(reinterpret_cast<const std::uint8_t*>(kReadyMarker.data()), kReadyMarker.size()), marker);
    if (!sealed.ok()) co_return failed("confirming the tunnel session failed: " + sealed.error().message());
    if (auto failure = co_await send(stream, marker))
      co_return failed("sending the tunnel confirmation failed: " + *failure);
    co_return std::nullopt;
  };
  auto exchanging = link_->visit(exchange);
  co_return co_await std::move(exchanging);
}

// Moves local data to the WebSocket. Every end decides an outcome except two: one already stands,
// or a verified half-close leaves the rest to download().
template <class Stream>
asio::awaitable<void> Connection::upload(Stream& stream) {
  std::vector<std::uint8_t> chunk(verified() ? kVerifiedChunk : kPlainChunk);
  NoiseBytes sealed;
  for (;;) {
    auto [ec, n] = co_await local_.async_read_some(asio::buffer(chunk), kAwait);
    if (outcome_) co_return;
    if (ec == asio::error::eof) {
      // A plain tunnel has no end marker and so no half-close: the end of local input ends both
      // directions.
      if (!verified()) {
        decide(Clean{}, Finish::Close);
        co_return;
      }
      // Half-close: the daemon gets the marker and this side keeps
      // delivering until the daemon's own marker.
      NoiseBytes marker;
      // An empty plaintext is the end marker. Data cannot be mistaken for it, because a successful
      // read yields at least one byte.
      if (transport_->encrypt({}, marker).ok()) {
        auto ignored = co_await send(stream, marker);
        (void)ignored;
      }
      // Set after the send, during which the daemon's marker may have arrived. Whichever half sets
      // its flag second sees both and decides Clean; download() makes the matching test.
      local_ended_ = true;
      if (peer_ended_) decide(Clean{}, Finish::Close);
      co_return;
    }
    if (ec) {
      decide(failed("reading the local connection failed: " + ec.message()), Finish::None);
      co_return;
    }
    std::span<const std::uint8_t> out(chunk.data(), n);
    if (verified()) {
      if (auto sealed_ok = transport_->encrypt(out, sealed); !sealed_ok.ok()) {
        decide(failed("encrypting a tunnel chunk failed: " + sealed_ok.error().message()), Finish::None);
        co_return;
      }
      out = sealed;
    }
    auto failure = co_await send(stream, out);
    if (outcome_) co_return;
    // In a verified tunnel a broken link is judged by what the peer promised about its end; a
    // plain one can only report the error.
    if (failure) {
      if (verified())
        decide(unproven_or_truncated(std::nullopt), Finish::None);
      else
        decide(failed("the tunnel connection to the daemon broke: " + *failure), Finish::None);
      co_return;
    }
  }
}

template <class Stream>
asio::awaitable<void> Connection::download(Stream& stream) {
  NoiseBytes message, plain;
  for (;;) {
    bool too_long = false;
    error_code ec;
    std::size_t n = 0;
    // Noise authenticates a message as a whole, so verified mode must collect all of it before
    // decrypting. Plain mode forwards each piece as it arrives.
    if (verified()) {
      ec = co_await read_message(stream, message, too_long);
      n = message.size();
    } else {
      message.resize(kPlainChunk);
      auto [rec, got] = co_await stream.async_read_some(asio::buffer(message), kAwait);
      ec = rec;
      n = got;
    }
    if (outcome_) co_return;
    // A Close frame is not covered by the Noise encryption, so in a verified tunnel it proves a
    // complete transfer only after the daemon's marker. A Close with 1000 before the marker gives
    // Truncated{1000} if the peer announced markers, else Unproven.
    if (closed_by_peer(stream, ec)) {
      auto code = close_code(stream);
      if (code && *code != 1000)
        decide(Refused{*code, std::string(stream.reason().reason.data(), stream.reason().reason.size())}, Finish::None);
      else if (!verified() || peer_ended_)
        decide(Clean{}, Finish::None);
      else
        decide(unproven_or_truncated(code), Finish::None);
      co_return;
    }
    if (ec) {
      if (!verified())
        decide(failed("the tunnel connection to the daemon broke: " + ec.message()), Finish::None);
      else if (peer_ended_ && local_ended_)
        decide(Clean{}, Finish::None);
      else
        decide(unproven_or_truncated(std::nullopt), Finish::None);
      co_return;
    }
    std::span<const std::uint8_t> out(message.data(), n);
    const bool text = stream.got_text();
    if (verified()) {
      if (text) {
        decide(failed("a verified tunnel received a text frame, which cannot be a Noise message"), Finish::None);
        co_return;
      }
      if (too_long) {
        decide(failed("a tunnel frame did not authenticate: the frame is 65,536 bytes or longer"), Finish::None);
        co_return;
      }
      if (auto opened = transport_->decrypt(out, plain); !opened.ok()) {
        decide(failed("a tunnel frame did not authenticate: " + opened.error().message()), Finish::None);
        co_return;
      }
      if (plain.empty()) {
        // The daemon has no more data: the local client reads its end.
        peer_ended_ = true;
        error_code ignored;
        // Only the sending side is shut down, so the client reads its end but can go on sending
        // through upload().
        local_.shutdown(tcp::socket::shutdown_send, ignored);
        if (local_ended_) {
          decide(Clean{}, Finish::Close);
          co_return;
        }
        continue;
      }
      out = plain;
    }
    if (out.empty()) continue;
    auto [wec, written] = co_await asio::async_write(local_, asio::buffer(out.data(), out.size()), kAwait);
    if (outcome_) co_return;
    // The local client has gone away, which counts as Clean. A verified peer is still sent the
    // marker, unless upload() already sent it.
    if (wec) {
      if (verified())
        decide(Clean{}, Finish::MarkerAndClose);
      else
        decide(Clean{}, text ? Finish::None : Finish::Close);
      co_return;
    }
  }
}

template <class Stream>
asio::awaitable<void> Connection::finish(Stream& stream, bool marker) {
  // Armed again so that a peer that stops answering cannot hold up the last marker and the close
  // handshake for longer than the request timeout.
  arm_limit();
  if (marker && transport_ && !local_ended_) {
    NoiseBytes sealed;
    if (transport_->encrypt({}, sealed).ok()) {
      auto ignored = co_await send(stream, sealed);
      (void)ignored;
    }
  }
  while (writing_) co_await wait_event();
  // After a timeout the link has already been aborted, so there is nothing left to close.
  if (!timed_out_ && stream.is_open()) {
    auto [ec] = co_await stream.async_close(websocket::close_reason(), kAwait);
    (void)ec;
  }
  limit_armed_ = false;
  open_limit_.cancel();
}

// Returns once an outcome stands and any closing exchange is done, possibly with a half still
// running; run() waits for that one after closing the sockets.
template <class Stream>
asio::awaitable<void> Connection::pump(Stream& stream) {
  auto self = shared_from_this();
  // Set before the spawns, so that the first half to end cannot bring the count to zero while the
  // other is yet to be counted.
  running_ = 2;
  auto done = [self](std::exception_ptr) {
    --self->running_;
    self->notify();
  };
  asio::co_spawn(strand_, upload(stream), done);
  asio::co_spawn(strand_, download(stream), done);
  while (!outcome_ && running_ > 0) co_await wait_event();
  if (!outcome_) outcome_ = Clean{};
  if (!cut_ && finish_ != Finish::None) co_await finish(stream, finish_ == Finish::MarkerAndClose);
}

asio::awaitable<ConnectionOutcome> Connection::run() {
  auto self = shared_from_this();
  auto ended = co_await open();
  if (ended) {
    // A cut during open() has stored its outcome already, and that one is kept.
    if (!outcome_) outcome_ = std::move(*ended);
  } else {
    auto start_pump = [this](auto& stream) { return pump(stream); };
    auto pumping = link_->visit(start_pump);
    co_await std::move(pumping);
  }
  // These outcomes mean the client may hold incomplete data, so it gets a reset; Clean and
  // Unproven end with an ordinary shutdown.
  const bool unclean = std::holds_alternative<Failed>(*outcome_) || std::holds_alternative<Refused>(*outcome_) ||
                       std::holds_alternative<Truncated>(*outcome_);
  end_local(unclean);
  // Closing the local socket and aborting the link release whatever read or write a half is still
  // parked in; without both, the wait for running_ below might never end.
  if (link_) link_->abort();
  limit_armed_ = false;
  open_limit_.cancel();
  while (running_ > 0) co_await wait_event();
  co_return *outcome_;
}

// Each connection gets a strand of its own: its handlers never overlap, while separate connections
// can progress in parallel if several threads run the io_context.
serve::ConnectionKind<ConnectionOutcome> tunnel_connections(std::shared_ptr<const TunnelConfig> config) {
  return {[config = std::move(config)](asio::io_context& io, tcp::socket&& local) {
            return std::make_shared<Connection>(asio::make_strand(io), std::move(local), config);
          },
          &Connection::crashed};
}

}  // namespace quorvel::edges::tunnel_io
