/*
 * Splits http and https URLs into endpoint and request target, writes endpoints back as text, and
 * hides user info in URLs meant for messages. take_apart_http_url() does the parsing and returns a
 * reason on failure or nothing on success; the reason is a phrase that continues a sentence about
 * the URL. take_apart_endpoint_url() passes that phrase on, while parse_http_url() wraps it in an
 * error.
 */
#include "domain/url.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "domain/text.hpp"

namespace quorvel {
namespace {

// Doubles as a marker: parse_http_url() compares the returned reason with this text to choose its
// message.
constexpr std::string_view kOtherScheme = "has a scheme other than http or https";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Only four dotted decimal parts match. "127.1" does not, so it is treated as a host name.
bool is_ipv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool is_ipv6(const std::string& s) {
  in6_addr a;
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool is_scheme(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !letter(text[0])) return false;
  for (char c : text)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

std::string_view scheme_of(std::string_view url) {
  auto sep = url.find("://");
  return sep == std::string_view::npos ? std::string_view{} : url.substr(0, sep);
}

}  // namespace

std::string Endpoint::authority() const {
  std::string out;
  out.reserve(host.size() + 8);
  if (host.find(':') != std::string::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  // The default port is left out: a TLS endpoint on ::1 gives "[::1]" with port 443 and
  // "[::1]:8443" with port 8443.
  if (port != (tls ? 443 : 80)) out.append(":").append(std::to_string(port));
  return out;
}

std::string Endpoint::origin() const {
  std::string out(scheme());
  out.append("://").append(authority());
  return out;
}

bool has_http_scheme(std::string_view url) {
  std::string_view scheme = scheme_of(url);
  return ascii_iequals(scheme, "https") || ascii_iequals(scheme, "http");
}

std::optional<std::string> take_apart_http_url(std::string_view url, HttpUrl& out) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return "contains whitespace or a control character";

  auto sep = url.find("://");
  if (sep == std::string_view::npos) return "is not absolute";
  Endpoint& e = out.endpoint;
  // Clears values left from an earlier use of the same object. After a failure the endpoint may be
  // partly filled, so callers must look at the result first.
  e = Endpoint{};
  std::string_view scheme = url.substr(0, sep);
  if (ascii_iequals(scheme, "https")) {
    e.tls = true;
  } else if (ascii_iequals(scheme, "http")) {
    e.tls = false;
  } else {
    return std::string(kOtherScheme);
  }

  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first of these three, so a query may follow the host without a
  // slash.
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return "has user info";

  std::string_view port_text;
  bool has_port = false;
  bool v6 = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "has an unclosed IPv6 address";
    // For "[::1]:80" the closing bracket is at index 4, so three characters are taken and the host
    // is stored without brackets.
    e.host = std::string(authority.substr(1, close - 1));
    if (!is_ipv6(e.host)) return "has an invalid IPv6 address";
    v6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "has an invalid authority";
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // An unbracketed host cannot contain a colon, so the first one starts the port. "a:b:80"
    // leaves "b:80" as port text, which is refused below.
    auto colon = authority.find(':');
    e.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (e.host.empty()) return "has no host";
    for (char c : e.host)
      if (!is_name_char(c)) return "has an invalid host";
  }
  e.ip_literal = v6 || is_ipv4(e.host);

  e.port = e.tls ? 443 : 80;
  if (has_port) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // Five characters are the limit even with leading zeros: "00080" is port 80, "000080" is
    // refused. An empty port after the colon and port 0 are refused too.
    if (port_text.empty() || port_text.size() > 5 || ec != std::errc() || ptr != port_text.data() + port_text.size() ||
        value == 0 || value > 65535)
      return "has an invalid port";
    e.port = static_cast<std::uint16_t>(value);
  }

  // The fragment is dropped from the target, and a missing path becomes "/". The tail "?x=1#f"
  // therefore gives "/?x=1".
  tail = tail.substr(0, tail.find('#'));
  out.target.clear();
  if (tail.empty() || tail.front() != '/') out.target = "/";
  out.target.append(tail);
  return std::nullopt;
}

std::optional<std::string> take_apart_endpoint_url(std::string_view url, Endpoint& out) {
  // Parsing into a local leaves the caller's endpoint unchanged on failure.
  HttpUrl parsed;
  if (auto why = take_apart_http_url(url, parsed)) return why;
  out = std::move(parsed.endpoint);
  // Trailing slashes go, so "/v1/" becomes "/v1" and a bare "/" becomes empty.
  out.base_path = std::move(parsed.target);
  while (!out.base_path.empty() && out.base_path.back() == '/') out.base_path.pop_back();
  return std::nullopt;
}

Result<HttpUrl> parse_http_url(std::string_view url) {
  HttpUrl out;
  auto why = take_apart_http_url(url, out);
  if (!why) return out;
  // This message names just the scheme; the other reasons quote the URL after redact_url().
  if (*why == kOtherScheme)
    return Error::invalid_arg("URL scheme " + quote(scheme_of(url)) + " is not http or https");
  return Error::invalid_arg("URL " + quote(redact_url(url)) + " " + *why);
}

// Replaces what stands between the scheme and the last "@" that precedes a query or fragment. The
// input need not be a valid URL: without a proper scheme, the replaced part starts at the first
// character.
std::string redact_url(std::string_view url) {
  std::size_t start = 0;
  const auto sep = url.find("://");
  if (sep != std::string_view::npos && sep > 0 && is_scheme(url.substr(0, sep))) start = sep + 3;
  const std::size_t end = url.find_first_of("?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "<redacted>";
  out += url.substr(start + at);
  return out;
}

}  // namespace quorvel
