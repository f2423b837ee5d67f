/*
 * Turns a request into the text that opens an exchange: target_of works out where it goes, and
 * build_head takes that result for the request line and the default Host. Bad input comes back as
 * a Failure value, and build_head leaves `head` untouched until its checks have passed.
 */
#include "edges/http/request_head.hpp"

#include "domain/text.hpp"

namespace quorvel::edges::http1 {

using http::Failure;
using Kind = http::Failure::Kind;

std::variant<HttpTarget, Failure> target_of(const http::Request& r) {
  if (r.endpoint.host.empty()) return Failure{Kind::InvalidUrl, "URL " + quote(r.url()) + " has no host"};
  // Unsigned, so that bytes from 0x80 up pass: as a signed char they would be negative and fall
  // under the 0x20 test.
  for (unsigned char c : r.target)
    if (c <= 0x20 || c == 0x7f)
      return Failure{Kind::InvalidUrl, "URL " + quote(r.url()) + " contains whitespace or a control character"};
  const Endpoint& e = r.endpoint;
  HttpTarget t{e.tls, e.host, e.ip_literal, e.port, e.authority(), r.target};
  // An empty target becomes "/", and "?q=1" becomes "/?q=1".
  if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
  return t;
}

std::optional<Failure> build_head(const http::Request& r, const HttpTarget& t, std::string& head) {
  if (!http::is_field_name(r.method)) return Failure{Kind::InvalidRequest, "invalid method " + quote(r.method)};
  bool has_host = false, has_length = false;
  // A source, when set, decides the length and `body` is ignored.
  const std::uint64_t body_size = r.source ? r.source->size() : r.body.size();
  // The 64 covers the fixed text: at most 60 bytes, with a 20-digit Content-Length.
  std::size_t size = r.method.size() + t.target.size() + t.authority.size() + 64;
  for (const auto& h : r.headers) {
    if (!http::is_field_name(h.name)) return Failure{Kind::InvalidRequest, "invalid header name " + quote(h.name)};
    if (!http::is_field_value(h.value)) return Failure{Kind::InvalidRequest, "invalid value of header " + h.name};
    if (ascii_iequals(h.name, "host")) has_host = true;
    if (ascii_iequals(h.name, "transfer-encoding"))
      return Failure{Kind::InvalidRequest, "transfer-encoding is not supported on requests"};
    if (ascii_iequals(h.name, "content-length")) {
      // Compared as text, so "010" is refused for a body of 10 bytes.
      if (h.value != std::to_string(body_size))
        return Failure{Kind::InvalidRequest, "content-length " + quote(h.value) + " does not match the body of " +
                                                 std::to_string(body_size) + " bytes"};
      has_length = true;
    }
    size += h.name.size() + h.value.size() + 4;
  }
  head.clear();
  head.reserve(size);
  head.append(r.method).append(" ").append(t.target).append(" HTTP/1.1\r\n");
  if (!has_host) head.append("Host: ").append(t.authority).append("\r\n");
  for (const auto& h : r.headers) head.append(h.name).append(": ").append(h.value).append("\r\n");
  bool body_method = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  // An empty POST still sends "Content-Length: 0"; an empty GET sends none.
  if (!has_length && (body_size != 0 || body_method))
    head.append("Content-Length: ").append(std::to_string(body_size)).append("\r\n");
  head.append("\r\n");
  return std::nullopt;
}

}  // namespace quorvel::edges::http1
