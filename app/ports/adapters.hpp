// Port: what sessions and control-plane clients need from the outside world.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ports/clock.hpp"
#include "app/ports/http.hpp"
#include "app/runtime/task.hpp"
#include "domain/duration.hpp"
#include "domain/result.hpp"

namespace quorvel {

// One request to the guest daemon, built fresh for every call and consumed by
// sending it.
struct RozovuRequest {
  std::string_view method;  // a static text: "GET", "PUT" or "POST"
  std::string path;         // path and query, beginning with "/v1/", already percent-encoded
  // Extra headers, sent in this order after the authentication headers.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent only when not empty
  // A body streamed from its source instead of `body` (file and tar transfers).
  std::shared_ptr<http::BodySource> body_source;
  // A streamed request's bound on connecting, sending and the wait for the
  // reply's head (see send_streaming); none: only the connect limit.
  std::optional<Duration> head_timeout;
  // This request's own time limit; none: the session's request timeout.
  std::optional<Duration> timeout;
  // The token of its "Authorization: Bearer" header: none set, the session's
  // agent token; an empty text, no Authorization header at all.
  std::optional<std::string> bearer_token;

  static RozovuRequest new_(std::string_view method, std::string path);
  // Marks the request to go without the agent token (the health reads).
  static RozovuRequest without_agent_token(RozovuRequest request);
};

// Header names of a reply in lower case; a name given twice keeps its last
// value; values that are not UTF-8 are decoded with replacement characters.
using RozovuHeaders = std::map<std::string, std::string>;

// A reply read whole.
struct RozovuResponse {
  std::uint16_t status = 0;
  RozovuHeaders headers;
  std::string body;
  // The value of a header, by its lower-case name.
  const std::string* header(std::string_view lower_name) const;
};

// The body of a streamed reply, chunk by chunk: a chunk, the end (empty), or
// an Error; after the end or an error it yields the end for ever.
class RozovuChunks {
 public:
  virtual ~RozovuChunks() = default;
  virtual rt::Task<Result<std::optional<std::string>>> next() = 0;
  // Gives back a chunk the reader is done with; a later chunk may be read into it.
  virtual void recycle(std::string chunk) { (void)chunk; }
  // The next chunk written into `room` (not empty) instead: its length, 0 at
  // the end. `keep` keeps `room` alive for as long as a read may still write
  // to it. By default, from next() (a chunk longer than `room` is handed
  // over over several calls).
  virtual rt::Task<Result<std::size_t>> next_into(std::span<char> room, std::shared_ptr<const void> keep);
  // Reads what is left of the body and drops it, waiting `within` at most
  // in all, so that its connection can carry the next request; gives up
  // quietly (the connection is then closed).
  virtual rt::Task<void> finish(Duration within) {
    (void)within;
    co_return;
  }

 private:
  std::string held_;  // what the last chunk of next() left over for next_into
  std::size_t held_at_ = 0;
};

// A streamed reply. For a status outside 2xx the body is already read (under
// the error-body cap) into `body` and `chunks` ends at once; for 2xx `body`
// is empty and the body comes from `chunks`.
struct RozovuStream {
  std::uint16_t status = 0;
  RozovuHeaders headers;
  std::string body;
  std::unique_ptr<RozovuChunks> chunks;
};

// The guest daemon's HTTP client for one VM endpoint, owned by its session.
class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  // "https://" + endpoint unless it starts with "http://" or "https://", without trailing "/".
  virtual const std::string& base_url() const = 0;
  virtual std::optional<Duration> request_timeout() const = 0;
  // The whole reply within the exchange limit (the request's timeout, else
  // the backend's). A body over 512 MiB fails; an error body (any status
  // outside 2xx) is kept to its first 64 KiB, since only its start is quoted.
  virtual rt::Task<Result<RozovuResponse>> send(RozovuRequest request) = 0;
  // The reply's head; a 2xx body then arrives chunk by chunk, each wait for a
  // chunk bounded by `silence_limit`. The wait for the head is bounded by the
  // request's head_timeout when it has one (with a body source, each piece of
  // the body sent starts it again), else only by the connect limit. An error body is read whole (its first
  // 64 KiB), each wait for data bounded by `silence_limit`.
  virtual rt::Task<Result<RozovuStream>> send_streaming(RozovuRequest request, Duration silence_limit) = 0;
};

// The base address of a VM endpoint.
std::string session_base_url(std::string_view endpoint);

class Adapters {
 public:
  virtual ~Adapters() = default;
  virtual std::string debug() const = 0;
  virtual Result<std::unique_ptr<SessionBackend>> http_backend(std::string_view endpoint,
                                                               std::optional<Duration> request_timeout) = 0;
  virtual std::unique_ptr<Clock> clock() = 0;
  // One line to standard error; never fails.
  virtual void warn(std::string_view text) = 0;
};

}  // namespace quorvel
