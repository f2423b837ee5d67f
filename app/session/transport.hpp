// The guest daemon transport: how one request reaches the daemon with its
// credentials under one deadline, and how a reply's status becomes an Error.
//
// Every buffered request to the daemon goes through rozovu_request; a
// streamed one (the exec output stream) builds its headers with auth_headers,
// sends through SessionBackend::send_streaming and checks the status with
// check_status the same way. The transport never retries: callers decide from
// the error's kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/ports/adapters.hpp"
#include "app/runtime/task.hpp"
#include "app/session/proxy.hpp"
#include "app/session/session.hpp"
#include "domain/error.hpp"
#include "domain/json/reader.hpp"
#include "domain/result.hpp"

namespace quorvel::session {

// The kind an error built from a wire kind alone carries.
ErrorKind kind_of_wire_kind(WireKind wire);
// An error of that wire kind and its kind.
Error wire_error(WireKind wire, std::string message);

// "{method} {path} failed on the wire: {cause}", Retryable / Transport, the
// client's failure kept as the cause.
Error wire_failure(std::string_view method, std::string_view path, std::string cause);

// "{method} {path} cannot be sent to the session's endpoint: {cause}",
// InvalidArg: the endpoint is no URL a request can go to, which no retry
// mends.
Error unusable_endpoint(std::string_view method, std::string_view path, std::string cause);
// "{method} {path} response exceeds {cap} bytes", Protocol / TooLarge.
Error response_too_large(std::string_view method, std::string_view path, std::size_t cap);
// "response body went idle", Retryable / Transport.
Error body_went_idle();
// "{method} {path} went silent for {s}s, ...", Retryable / Transport.
Error stream_went_silent(std::string_view method, std::string_view path, Duration silence_limit);
// "{method} {path} exceeded its request timeout (including proxy authentication)", Retryable / Transport.
Error request_deadline_passed(std::string_view method, std::string_view path);
// "{method} {path} answered a body this client cannot read: {...}; check
// /v1/schema ...", Protocol / ProtocolError, the decoder's error as the cause.
Error undecodable_reply(std::string_view method, std::string_view path, Error decoder_error);

// Nothing for a 2xx status; otherwise "{method} {path} -> {status}: {text}"
// (or without ": {text}" when the body's first 512 bytes are blank) with the
// kinds of the status table.
Result<void> check_status(std::uint16_t status, std::string_view body, std::string_view method,
                          std::string_view path);
inline Result<void> check_status(const RozovuResponse& response, std::string_view method, std::string_view path) {
  return check_status(response.status, response.body, method, path);
}

// The JSON body of a 2xx reply as a T.
template <class T>
Result<T> decode_reply(const RozovuResponse& response, std::string_view method, std::string_view path) {
  auto decoded = json::decode<T>(response.body);
  if (!decoded.ok()) return undecodable_reply(method, path, std::move(decoded).error());
  return std::move(decoded).value();
}

inline constexpr std::string_view kUnsendableToken =
    "the agent token holds a line break or a NUL byte, which no HTTP header can carry: pass the token exactly as "
    "the VM was launched with it";

// The authentication headers of one request: refused (InvalidArg) when the
// bearer token cannot go in a header; then, for a session behind the
// endpoint proxy, the proxy headers for its daemon port (minting when
// the cache has nothing fresh); then "Authorization: Bearer ..." with the
// request's bearer token, or the session's agent token without one, and
// nothing when the request's token is empty.
rt::Task<Result<HeaderList>> auth_headers(Session session, const RozovuRequest& request);

// The request as it goes to the backend: the authentication headers in front
// of the request's own, and the session's request timeout when the request
// has none.
RozovuRequest with_auth_headers(RozovuRequest request, HeaderList auth, Duration session_timeout);

// Sends one request under its deadline (its own timeout, else the session's,
// covering the proxy credential, the exchange and the whole body) and checks
// its status.
rt::Task<Result<RozovuResponse>> rozovu_request(Session session, RozovuRequest request);

}  // namespace quorvel::session
