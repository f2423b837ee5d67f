// Port: an HTTP/1.1 client over TLS (and plain http where a caller allows it).
//
// One client keeps a pool of idle connections per (scheme, host, port) and is
// shared by every request of its owner. Every request has one deadline that
// covers connecting, sending, the response headers and the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/task.hpp"
#include "domain/duration.hpp"
#include "domain/http_field.hpp"
#include "domain/result.hpp"
#include "domain/url.hpp"

namespace quorvel::http {

struct Header {
  std::string name;
  std::string value;
};

// The first value of a header, by name, ignoring ASCII case.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name);

// A request body produced piece by piece while it is sent, so a large one is
// never held twice: bytes the caller lends, or a file read as it goes.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length, sent as Content-Length.
  virtual std::uint64_t size() const = 0;
  // The next piece, valid until the next call; an empty piece at the end.
  // A failure is the source's own text; a source that ends before `size()`
  // bytes or runs past them fails.
  virtual Result<std::string_view> next() = 0;
  // Starts again from the first byte (a request sent again on a fresh
  // connection); false when the source cannot.
  virtual bool rewind() = 0;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  Endpoint endpoint;   // scheme, host and port; its base path is already in `target`
  std::string target;  // path and query as sent: "/" at least
  std::vector<Header> headers;  // Host and Content-Length are added by the client
  std::string body;
  // When set, the body comes from here instead of `body` (which stays empty).
  std::shared_ptr<BodySource> source{};

  // The request's absolute URL, for messages.
  std::string url() const { return endpoint.origin() + target; }
};

struct RequestOptions {
  // The whole-request deadline: connect, send, headers and body.
  Duration timeout = Duration::from_secs(60);
  // Refuse a body longer than this (the request fails).
  std::optional<std::size_t> max_body;
};

struct Response {
  std::uint16_t status = 0;
  std::vector<Header> headers;
  std::string body;
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// Why a request did not complete. The message is the cause's own text
// ("connection refused", "timed out after 60s", "certificate verify failed
// (hostname mismatch)", "response body exceeds 65536 bytes"); callers wrap it
// in their own sentence. InvalidRequest: the request cannot be put on the
// wire as given (a method or header that would break the message framing).
struct Failure {
  enum class Kind { Connect, Timeout, Tls, Io, TooLarge, InvalidUrl, InvalidRequest };
  Kind kind;
  std::string message;
};

// A request's result: the value, or the Failure that kept it from completing.
template <class T>
class Completion {
 public:
  Completion(T value) : value_(std::move(value)) {}
  Completion(Failure failure) : failure_(std::move(failure)) {}
  bool ok() const { return value_.has_value(); }
  T& value() { return *value_; }
  const Failure& failure() const { return *failure_; }

 private:
  std::optional<T> value_;
  std::optional<Failure> failure_;
};

// A request to an absolute URL given as text (no headers, no body yet); the
// client's InvalidUrl failure when it is not one.
Completion<Request> request_to(std::string method, std::string_view url);

// A base URL given as text (a VM endpoint, a metadata service) that request
// paths follow, taken apart once. When it is not an absolute http(s) URL,
// every request fails as the client refuses the whole URL.
class BaseUrl {
 public:
  explicit BaseUrl(std::string text);
  const std::string& text() const { return text_; }
  // `path` is "/..." with its query, already encoded.
  Completion<Request> request(std::string method, std::string_view path) const;

 private:
  std::string text_;
  std::optional<Endpoint> endpoint_;
};

// A response whose body is read piece by piece (event streams).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual std::uint16_t status() const = 0;
  virtual const std::vector<Header>& headers() const = 0;
  // The next piece of the body; an empty optional at its end. Each read waits
  // at most `idle` for data.
  virtual rt::Task<Completion<std::optional<std::string>>> next(Duration idle) = 0;
  // Gives back a piece the reader is done with; a later read may fill it.
  virtual void recycle(std::string piece) { (void)piece; }
  // The next piece of the body written into `room` (not empty) instead:
  // its length, 0 at the end. `keep` keeps `room` alive for as long as the
  // read may still write to it, which can outlast a cancelled call.
  virtual rt::Task<Completion<std::size_t>> next_into(std::span<char> room, std::shared_ptr<const void> keep,
                                                      Duration idle) = 0;
};

struct ClientSettings {
  Duration connect_timeout = Duration::from_secs(10);
  // Idle connections kept per host.
  std::size_t max_idle_per_host = 8;
};

class Client {
 public:
  virtual ~Client() = default;
  // One exchange. Any status is a success; redirects are not followed.
  virtual rt::Task<Completion<Response>> send(Request request, RequestOptions options) = 0;
  // Sends the request and returns once the response headers have arrived
  // (within `headers_timeout`); the body is read from the stream. With a
  // body source the limit starts again after each piece of the body is
  // written, so it bounds each stall of the send rather than the whole send.
  virtual rt::Task<Completion<std::unique_ptr<BodyStream>>> open_stream(Request request, Duration headers_timeout) = 0;
};

}  // namespace quorvel::http
