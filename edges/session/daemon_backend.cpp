/*
 * Turns a session request into an HTTP exchange on the shared client, and the outcome into a reply
 * or a session error. The request's parts are first moved into an HTTP request. A buffered
 * exchange then runs under one time limit and returns whole, while a streamed one waits for the
 * head and hands the body on piece by piece, with the silence limit on each wait. A status outside
 * 2xx is still a reply, not an error, but its body is cut to the error cap.
 */
#include "edges/session/daemon_backend.hpp"

#include <chrono>
#include <utility>

#include "app/session/constants.hpp"
#include "app/session/transport.hpp"
#include "domain/json/utf8.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::edges {
namespace {

using session::kErrorBodyCap;
using session::kSuccessBodyCap;

// As long as the HTTP client lets an exchange wait for its head: a stream
// ends only by its watchdog.
constexpr Duration kUnlimited = Duration::from_secs(100ULL * 365 * 86400);

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Names are lowercased before they become keys, so headers that differ only in case share one
// entry and the last one wins: "X-A: 1" followed by "x-a: 2" leaves x-a = 2.
RozovuHeaders reply_headers(const std::vector<http::Header>& headers) {
  RozovuHeaders out;
  for (const auto& h : headers) {
    std::string name = ascii_lowercase(h.name);
    // A header value may hold arbitrary bytes, so one that is not valid UTF-8 goes through the
    // lossy conversion; the largest size_t as its limit means no cut by length.
    std::string value = json::is_valid_utf8(h.value) ? h.value : json::lossy_text_prefix(h.value, static_cast<std::size_t>(-1));
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

// Fails only when the endpoint is no http(s) URL: the path is always one.
http::Completion<http::Request> http_request(const http::BaseUrl& base_url, RozovuRequest& request) {
  auto made = base_url.request(std::string(request.method), request.path);
  if (!made.ok()) return made;
  http::Request& out = made.value();
  out.headers.reserve(request.headers.size());
  // Headers, body and body source are moved out, so the request cannot be sent a second time. Its
  // time limits stay readable, and send_streaming still takes head_timeout from it after this
  // call.
  for (auto& [name, value] : request.headers) out.headers.push_back({std::move(name), std::move(value)});
  out.body = std::move(request.body);
  out.source = std::move(request.body_source);
  return made;
}

// Reads the error body of a streamed reply, waiting at most `idle` for each
// piece; only its first 64 KiB are kept, since only its start is quoted.
rt::Task<Result<std::string>> read_error_body(http::BodyStream& stream, const std::string& method,
                                              const std::string& path, Duration idle) {
  std::string body;
  for (;;) {
    auto reading = stream.next(idle);
    auto piece = co_await reading;
    // A failure drops the pieces gathered so far: the caller gets the error, not a partial body.
    if (!piece.ok()) {
      if (piece.failure().kind == http::Failure::Kind::Timeout) co_return session::body_went_idle();
      co_return session::wire_failure(method, path, piece.failure().message);
    }
    if (!piece.value()) co_return body;
    const std::string& data = *piece.value();
    // The kept size is below the cap at the start of each pass, so the subtraction cannot wrap.
    // With 60 KiB kept and a 10 KiB piece, 10 >= 4, so 4 KiB are added and reading stops without
    // waiting for the body's end. An exact fit stops here too.
    if (data.size() >= kErrorBodyCap - body.size()) {
      body.append(data, 0, kErrorBodyCap - body.size());
      co_return body;
    }
    body += data;
  }
}

// The chunks of an error reply, whose body has already been read into the reply itself: they are
// at their end from the first call, so a caller can read them without checking the status first.
class ErrorBodyChunks final : public RozovuChunks {
 public:
  rt::Task<Result<std::optional<std::string>>> next() override { co_return std::optional<std::string>{}; }
};

// Owns the body stream of a successful reply. The end of the body, a failure or a silence over the
// limit drops the stream, so an error is reported once and later reads see a plain end.
class WatchedChunks final : public RozovuChunks {
 public:
  WatchedChunks(std::unique_ptr<http::BodyStream> stream, std::string method, std::string path, Duration silence)
      : stream_(std::move(stream)), method_(std::move(method)), path_(std::move(path)), silence_(silence) {}

  rt::Task<Result<std::optional<std::string>>> next() override {
    // Must come before any use of stream_, which is null once end() has run.
    if (ended_) co_return std::optional<std::string>{};
    auto reading = stream_->next(silence_);
    auto piece = co_await reading;
    if (!piece.ok()) {
      end();
      if (piece.failure().kind == http::Failure::Kind::Timeout)
        co_return session::stream_went_silent(method_, path_, silence_);
      co_return session::wire_failure(method_, path_, piece.failure().message);
    }
    if (!piece.value()) end();
    co_return std::move(piece.value());
  }

  // A buffer that comes back after the end has no stream to go to and is simply freed.
  void recycle(std::string chunk) override {
    if (stream_) stream_->recycle(std::move(chunk));
  }

  rt::Task<Result<std::size_t>> next_into(std::span<char> room, std::shared_ptr<const void> keep) override {
    if (ended_) co_return std::size_t{0};
    auto reading = stream_->next_into(room, std::move(keep), silence_);
    auto got = co_await reading;
    if (!got.ok()) {
      end();
      if (got.failure().kind == http::Failure::Kind::Timeout)
        co_return session::stream_went_silent(method_, path_, silence_);
      co_return session::wire_failure(method_, path_, got.failure().message);
    }
    // Zero bytes mean the end of the body here, as an empty optional does in next().
    if (got.value() == 0) end();
    co_return got.value();
  }

  // Reads and discards the rest of the body until it ends, a read fails or the time is up, then
  // lets the stream go; a failure is not reported. The limit covers the whole drain: with 5 s
  // given and 2 s spent, the next read may wait 3 s.
  rt::Task<void> finish(Duration within) override {
    const auto until = std::chrono::steady_clock::now() + within.to_chrono();
    while (!ended_) {
      const auto now = std::chrono::steady_clock::now();
      // Tested before the subtraction below, so the stream is given a positive wait; a limit of
      // zero reads nothing.
      if (now >= until) break;
      auto reading = stream_->next(Duration::from_chrono(until - now));
      auto piece = co_await reading;
      if (!piece.ok() || !piece.value()) break;
    }
    end();
  }

 private:
  void end() {
    ended_ = true;
    stream_.reset();  // releases the connection
  }

  std::unique_ptr<http::BodyStream> stream_;
  std::string method_;
  std::string path_;
  Duration silence_;
  bool ended_ = false;
};

class DaemonBackend final : public SessionBackend {
 public:
  DaemonBackend(std::string base_url, std::optional<Duration> timeout, std::shared_ptr<http::Client> client)
      : base_url_(std::move(base_url)), timeout_(timeout), client_(std::move(client)) {}

  const std::string& base_url() const override { return base_url_.text(); }
  std::optional<Duration> request_timeout() const override { return timeout_; }

  rt::Task<Result<RozovuResponse>> send(RozovuRequest request) override {
    const std::string method(request.method);
    const std::string path = request.path;
    // The request's own limit wins, then the backend's, then the default: a request without one on
    // a 30 s backend gets 30 s.
    const Duration limit = request.timeout.value_or(timeout_.value_or(session::kDefaultRequestTimeout));
    auto made = http_request(base_url_, request);
    if (!made.ok()) co_return session::unusable_endpoint(method, path, made.failure().message);
    // The success cap holds while receiving, whatever the status, so an error reply larger than
    // that fails as too large instead of being shortened below.
    auto sending = client_->send(std::move(made.value()), http::RequestOptions{limit, kSuccessBodyCap});
    auto sent = co_await sending;
    if (!sent.ok()) {
      if (sent.failure().kind == http::Failure::Kind::TooLarge)
        co_return session::response_too_large(method, path, kSuccessBodyCap);
      co_return session::wire_failure(method, path, sent.failure().message);
    }
    RozovuResponse response;
    response.status = sent.value().status;
    response.headers = reply_headers(sent.value().headers);
    response.body = std::move(sent.value().body);
    // Only the start of an error body is ever quoted.
    if (!is_success(response.status) && response.body.size() > kErrorBodyCap) response.body.resize(kErrorBodyCap);
    co_return response;
  }

  rt::Task<Result<RozovuStream>> send_streaming(RozovuRequest request, Duration silence_limit) override {
    const std::string method(request.method);
    const std::string path = request.path;
    auto made = http_request(base_url_, request);
    if (!made.ok()) co_return session::unusable_endpoint(method, path, made.failure().message);
    // Only head_timeout bounds the wait for the head; the request's ordinary timeout and the
    // backend's play no part in a stream.
    auto opening = client_->open_stream(std::move(made.value()), request.head_timeout.value_or(kUnlimited));
    auto opened = co_await opening;
    if (!opened.ok()) co_return session::wire_failure(method, path, opened.failure().message);
    std::unique_ptr<http::BodyStream> stream = std::move(opened.value());

    RozovuStream reply;
    // Status and headers are copied out now, since the stream is either moved into the chunks or
    // destroyed on return.
    reply.status = stream->status();
    reply.headers = reply_headers(stream->headers());
    if (!is_success(reply.status)) {
      auto reading = read_error_body(*stream, method, path, silence_limit);
      // A failure here replaces the whole reply, so the caller does not learn the status that had
      // arrived.
      QV_CO_TRY(body, co_await reading);
      reply.body = std::move(body);
      reply.chunks = std::make_unique<ErrorBodyChunks>();
      co_return reply;
    }
    reply.chunks = std::make_unique<WatchedChunks>(std::move(stream), method, path, silence_limit);
    co_return reply;
  }

 private:
  http::BaseUrl base_url_;
  std::optional<Duration> timeout_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace

std::unique_ptr<SessionBackend> make_daemon_backend(std::string base_url, std::optional<Duration> request_timeout,
                                                    std::shared_ptr<http::Client> client) {
  return std::make_unique<DaemonBackend>(std::move(base_url), request_timeout, std::move(client));
}

}  // namespace quorvel::edges
