/*
 * Cuts an absolute http or https URL into the host, port, Host header value and request target
 * that a request needs. The text is split by position: the scheme up to "://", the authority up to
 * the first "/", "?" or "#", and the tail from there on. Host and port come out of the authority,
 * and the Host value is put together again from the checked parts rather than copied. The first
 * check that fails returns an InvalidUrl failure, so a partly filled HttpTarget never gets out.
 */
#include "edges/http/url.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "domain/text.hpp"

namespace quorvel::edges {
namespace {

http::Failure invalid(std::string message) { return {http::Failure::Kind::InvalidUrl, std::move(message)}; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool is_ipv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool is_ipv6(const std::string& s) {
  in6_addr a;
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

}  // namespace

http::Completion<HttpTarget> parse_http_url(std::string_view url) {
  // Checking the whole URL first means that no part cut from it can hold a space, CR or LF. Bytes
  // from 0x80 up pass here; the host checks refuse them, while a path may keep them.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return invalid("URL " + quote(url) + " contains whitespace or a control character");

  auto sep = url.find("://");
  if (sep == std::string_view::npos) return invalid("URL " + quote(url) + " is not absolute");
  HttpTarget t;
  std::string_view scheme = url.substr(0, sep);
  if (ascii_iequals(scheme, "https")) {
    t.tls = true;
  } else if (!ascii_iequals(scheme, "http")) {
    return invalid("URL scheme " + quote(scheme) + " is not http or https");
  }

  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return invalid("URL " + quote(url) + " has user info");

  std::string_view port_text;
  bool has_port = false;
  bool v6 = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("URL " + quote(url) + " has an unclosed IPv6 address");
    t.host = std::string(authority.substr(1, close - 1));
    if (!is_ipv6(t.host)) return invalid("URL " + quote(url) + " has an invalid IPv6 address");
    v6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("URL " + quote(url) + " has an invalid authority");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    // Splitting at the first colon gives an unbracketed "::1" an empty host, which is refused
    // below.
    auto colon = authority.find(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    if (t.host.empty()) return invalid("URL " + quote(url) + " has no host");
    for (char c : t.host)
      if (!is_name_char(c)) return invalid("URL " + quote(url) + " has an invalid host");
  }
  t.ip_literal = v6 || is_ipv4(t.host);

  std::uint16_t default_port = t.tls ? 443 : 80;
  t.port = default_port;
  if (has_port) {
    unsigned value = 0;
    // from_chars takes no sign for an unsigned value and stops at the first non-digit, so ptr must
    // reach the end: "80x" stops early and "+80" fails. "00080" has five characters and passes as
    // 80.
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (port_text.empty() || port_text.size() > 5 || ec != std::errc() || ptr != port_text.data() + port_text.size() ||
        value == 0 || value > 65535)
      return invalid("URL " + quote(url) + " has an invalid port");
    t.port = static_cast<std::uint16_t>(value);
  }

  t.authority = v6 ? "[" + t.host + "]" : t.host;
  if (t.port != default_port) t.authority += ":" + std::to_string(t.port);

  // For "?q=1#top" the cut leaves "?q=1", and the missing slash is put in front to give "/?q=1".
  tail = tail.substr(0, tail.find('#'));
  if (tail.empty() || tail.front() != '/') t.target = "/";
  t.target.append(tail);
  return t;
}

}  // namespace quorvel::edges
