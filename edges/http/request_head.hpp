// The head of an HTTP/1.1 request as the client sends it: where it goes, and
// its request line and header fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/ports/http.hpp"

namespace quorvel::edges::http1 {

// Where an exchange goes: the request's endpoint, its Host value and target.
struct HttpTarget {
  bool tls = false;
  std::string host;
  bool ip_literal = false;
  std::uint16_t port = 0;
  std::string authority;
  std::string target;
};

// The target as it goes on the request line: "/" at least, without
// whitespace or control characters (they would break the message framing).
std::variant<HttpTarget, http::Failure> target_of(const http::Request& r);

// The request line and headers: Host and Content-Length are added unless the
// caller gave them (a given Content-Length must match the body).
std::optional<http::Failure> build_head(const http::Request& r, const HttpTarget& t, std::string& head);

}  // namespace quorvel::edges::http1
