// The parts of an absolute http:// or https:// URL that a request needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/ports/http.hpp"

namespace quorvel::edges {

struct HttpTarget {
  bool tls = false;
  std::string host;       // a name, an IPv4 literal, or an IPv6 literal without brackets
  bool ip_literal = false;
  std::uint16_t port = 0;  // the URL's port, or the scheme's default
  std::string authority;   // the Host header: host, brackets for IPv6, ":port" unless default
  std::string target;      // path and query, "/" at least; the fragment is dropped
};

// Fails with kind InvalidUrl and a short reason for anything that is not an
// absolute http(s) URL with a host (user info, a bad port or stray
// whitespace and control characters included).
http::Completion<HttpTarget> parse_http_url(std::string_view url);

}  // namespace quorvel::edges
