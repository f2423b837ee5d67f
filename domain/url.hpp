// The URLs of HTTP services: an endpoint (scheme, host, port and a base path)
// and the absolute http(s) URLs requests go to, taken apart by one parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/result.hpp"

namespace quorvel {

// Where a service is reached. Request targets are its base path followed by
// the request's own path and query.
struct Endpoint {
  bool tls = true;
  std::string host;  // a name, an IPv4 literal, or an IPv6 literal without brackets
  bool ip_literal = false;
  std::uint16_t port = 443;  // the URL's port, or the scheme's default
  std::string base_path;     // empty, or "/..." without a trailing '/'

  std::string_view scheme() const { return tls ? "https" : "http"; }
  // The Host value: brackets around an IPv6 literal, ":port" unless it is the
  // scheme's default.
  std::string authority() const;
  // "scheme://authority".
  std::string origin() const;
  // The origin and the base path: the form messages show.
  std::string url() const { return origin() + base_path; }
  // The target of a request path ("/...", with its query) at this endpoint.
  std::string target(std::string_view path) const { return base_path + std::string(path); }
};

// An absolute URL as a request is sent to it.
struct HttpUrl {
  Endpoint endpoint;   // without a base path: it is part of the target
  std::string target;  // path and query, "/" at least; the fragment is dropped
};

// Why `url` is not an absolute http(s) URL with a host ("has no host", "has an
// invalid port", ...; user info and stray whitespace or control characters
// are refused too), or none when `out` holds it taken apart.
std::optional<std::string> take_apart_http_url(std::string_view url, HttpUrl& out);

// An endpoint written as a URL: its path (and query, if any) becomes the
// base path, without trailing '/'. Why not, as take_apart_http_url says.
std::optional<std::string> take_apart_endpoint_url(std::string_view url, Endpoint& out);

// The same as a Result: the refusal is InvalidArg, "URL {quoted url} {why}"
// ("URL scheme {quoted scheme} is not http or https" for another scheme).
Result<HttpUrl> parse_http_url(std::string_view url);

// Whether the text before "://" is http or https in any case.
bool has_http_scheme(std::string_view url);

// The form in which a URL or an endpoint given as text is quoted in a message
// or a repr: its user info, which may hold a password, replaced by
// "<redacted>" ("https://user:pw@host/x" gives "https://<redacted>@host/x").
// The authority starts after "scheme://", or at the start of a text without
// a scheme, as an endpoint may be written; everything up to its last "@"
// before the query or fragment is user info. Any other text is unchanged.
std::string redact_url(std::string_view url);

}  // namespace quorvel
