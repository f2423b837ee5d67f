/*
 * Carries one buffered request to the daemon and turns what goes wrong on the way into an Error
 * whose kind tells the caller whether a retry can help. rozovu_request fixes a deadline, then
 * races a timer against send_with_credentials, which builds the credential headers, merges them
 * into the request and hands it to the session's backend. A reply that arrives in time passes
 * through check_status, where a status outside 2xx becomes an error. The error builders keep no
 * state, and those given a method and a path begin their message with request_label.
 */
#include "app/session/transport.hpp"

#include <optional>
#include <utility>

#include "app/ports/http.hpp"
#include "app/runtime/race.hpp"
#include "app/session/constants.hpp"
#include "domain/json/utf8.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::session {
namespace {

std::string request_label(std::string_view method, std::string_view path) {
  std::string label;
  label.reserve(method.size() + 1 + path.size());
  label.append(method).append(" ").append(path);
  return label;
}

// The wire kind of a status outside 2xx; none for the statuses the table leaves unnamed.
std::optional<WireKind> wire_kind_of_status(std::uint16_t status) {
  // 503 and 507 have kinds of their own and are matched before the general >= 500 test below,
  // which takes the rest: 502 becomes ServerError, while 302 or 418 yields no kind.
  switch (status) {
    case 400: return WireKind::ProtocolError;
    case 401: return WireKind::Unauthorized;
    case 404: return WireKind::NotFound;
    case 408: return WireKind::RequestTimeout;
    case 409: return WireKind::Conflict;
    case 410: return WireKind::StdinClosed;
    case 413: return WireKind::TooLarge;
    case 503: return WireKind::NotBootstrapped;
    case 507: return WireKind::InsufficientStorage;
    default: break;
  }
  if (status >= 500) return WireKind::ServerError;
  return std::nullopt;
}

rt::Task<Result<RozovuResponse>> send_with_credentials(Session session, RozovuRequest request) {
  auto authenticating = auth_headers(session, request);
  // A failed credential ends the task here, so nothing reaches the backend. `request` is lent to
  // auth_headers by reference and may be moved only after this await.
  QV_CO_TRY(auth, co_await authenticating);
  RozovuRequest ready = with_auth_headers(std::move(request), std::move(auth), session.request_timeout());
  // This frame's own shared_ptr keeps the backend alive while the send is suspended.
  std::shared_ptr<SessionBackend> backend = session.backend();
  auto sending = backend->send(std::move(ready));
  auto response = co_await sending;
  co_return response;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can flag a new
// WireKind; the return after it serves only values outside those listed.
ErrorKind kind_of_wire_kind(WireKind wire) {
  switch (wire) {
    case WireKind::Unauthorized: return ErrorKind::Credentials;
    case WireKind::ProtocolError:
    case WireKind::NotFound:
    case WireKind::Conflict:
    case WireKind::StdinClosed:
    case WireKind::TooLarge: return ErrorKind::Protocol;
    case WireKind::RequestTimeout:
    case WireKind::NotBootstrapped:
    case WireKind::ServerError:
    case WireKind::Transport:
    case WireKind::AuthTokenMint: return ErrorKind::Retryable;
    case WireKind::InsufficientStorage:
    case WireKind::OutputGap: return ErrorKind::Platform;
    case WireKind::ExecTimeout: return ErrorKind::Timeout;
  }
  return ErrorKind::Unexpected;
}

Error wire_error(WireKind wire, std::string message) {
  Error e(kind_of_wire_kind(wire), std::move(message));
  e.with_wire_kind(wire);
  return e;
}

Error wire_failure(std::string_view method, std::string_view path, std::string cause) {
  Error e = wire_error(WireKind::Transport, request_label(method, path) + " failed on the wire: " + cause);
  // The message above copied the cause, so the string can be moved only now.
  e.with_source(Error(ErrorKind::Retryable, std::move(cause)));
  return e;
}

Error unusable_endpoint(std::string_view method, std::string_view path, std::string cause) {
  return Error(ErrorKind::InvalidArg,
               request_label(method, path) + " cannot be sent to the session's endpoint: " + std::move(cause));
}

Error response_too_large(std::string_view method, std::string_view path, std::size_t cap) {
  return wire_error(WireKind::TooLarge,
                    request_label(method, path) + " response exceeds " + std::to_string(cap) + " bytes");
}

Error body_went_idle() { return wire_error(WireKind::Transport, "response body went idle"); }

Error stream_went_silent(std::string_view method, std::string_view path, Duration silence_limit) {
  return wire_error(WireKind::Transport, request_label(method, path) + " went silent for " +
                                             std::to_string(silence_limit.secs) +
                                             "s, longer than the keepalive interval, so the connection is treated "
                                             "as dead");
}

Error request_deadline_passed(std::string_view method, std::string_view path) {
  return wire_error(WireKind::Transport,
                    request_label(method, path) + " exceeded its request timeout (including proxy authentication)");
}

Error undecodable_reply(std::string_view method, std::string_view path, Error decoder_error) {
  Error e = wire_error(WireKind::ProtocolError, request_label(method, path) +
                                                    " answered a body this client cannot read: " +
                                                    decoder_error.message() +
                                                    "; check /v1/schema for the daemon's protocol version");
  e.with_source(std::move(decoder_error));
  return e;
}

Result<void> check_status(std::uint16_t status, std::string_view body, std::string_view method,
                          std::string_view path) {
  if (status >= 200 && status <= 299) return {};
  // The cut is made in bytes and can split a multi-byte character, so it comes before the lossy
  // decoding; the decoder's own limit is set to the largest size and cuts nothing more.
  const std::string text = json::lossy_text_prefix(body.substr(0, std::min(body.size(), kStatusTextBytes)),
                                                   static_cast<std::size_t>(-1));
  const std::string_view trimmed = trim_whitespace(text);
  // A 404 for GET /v1/x with the body "gone" and a trailing newline gives "GET /v1/x -> 404:
  // gone".
  std::string message = request_label(method, path) + " -> " + std::to_string(status);
  if (!trimmed.empty()) message.append(": ").append(trimmed);
  std::optional<WireKind> wire = wire_kind_of_status(status);
  // A status without a wire kind, such as 302, is still an error: plain Protocol, with the number
  // kept beside it.
  Error e = wire ? wire_error(*wire, std::move(message)) : Error(ErrorKind::Protocol, std::move(message));
  e.with_http_status(status);
  return e;
}

rt::Task<Result<HeaderList>> auth_headers(Session session, const RozovuRequest& request) {
  // The token is the caller's, and no retry can put it in a header.
  const std::string& bearer = request.bearer_token ? *request.bearer_token : session.agent_token();
  // Checked ahead of the proxy step, so an unsendable token fails before anything is minted.
  if (!http::is_field_value(bearer)) co_return Error::invalid_arg(std::string(kUnsendableToken));
  HeaderList headers;
  if (const std::shared_ptr<ProxyTokenCache>& cache = session.proxy()) {
    auto minting = auth_for_port(cache, cache->daemon_port());
    QV_CO_TRY(token, co_await minting);
    // This replaces the whole list, so it has to run before Authorization is appended.
    headers = with_proxy_port_header(*cache, token);
  }
  const std::optional<std::string>& token = request.bearer_token;
  if (!token) {
    headers.emplace_back("Authorization", "Bearer " + session.agent_token());
  } else if (!token->empty()) {
    headers.emplace_back("Authorization", "Bearer " + *token);
  }
  co_return headers;
}

// Names are not compared, so a header found in both lists stays in the result twice, the
// authentication one first.
RozovuRequest with_auth_headers(RozovuRequest request, HeaderList auth, Duration session_timeout) {
  HeaderList headers = std::move(auth);
  headers.reserve(headers.size() + request.headers.size());
  for (auto& header : request.headers) headers.push_back(std::move(header));
  request.headers = std::move(headers);
  if (!request.timeout) request.timeout = session_timeout;
  return request;
}

rt::Task<Result<RozovuResponse>> rozovu_request(Session session, RozovuRequest request) {
  // Copied out first, because the request is moved into the work and the error texts still need
  // both.
  const std::string method(request.method);
  const std::string path = request.path;
  std::shared_ptr<Clock> clock = session.clock();
  // Fixed before the credentials are fetched, so minting spends the same budget: with a 30 s
  // timeout and 10 s of minting, 20 s remain for the exchange.
  const Duration deadline = deadline_after(*clock, request.timeout.value_or(session.request_timeout()));
  auto work = send_with_credentials(session, std::move(request));
  auto timer = clock->sleep(time_left(*clock, deadline));
  auto racing = rt::race_timer(std::move(work), std::move(timer));
  auto finished = co_await racing;
  // No value means the timer won the race.
  if (!finished) co_return request_deadline_passed(method, path);
  Result<RozovuResponse> response = std::move(*finished);
  if (!response.ok()) {
    // The wire's own timer runs to the same length as this deadline, so
    // either may fire first: a failure on the wire once the deadline has
    // passed is this request running out of time.
    const std::optional<WireKind> wire = response.error().wire_kind();
    if (wire == WireKind::Transport && time_left(*clock, deadline) == Duration{})
      co_return request_deadline_passed(method, path);
    co_return response;
  }
  QV_CO_CHECK(check_status(response.value(), method, path));
  co_return response;
}

}  // namespace quorvel::session
