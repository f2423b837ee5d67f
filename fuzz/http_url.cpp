// The URL parser (absolute request URLs and endpoint URLs) and the endpoint
// overrides of the AWS configuration. Each URL is also taken apart here by a
// small decomposition of its own, written from the rules the parser states
// (scheme, then the authority up to the first "/", "?" or "#", then the target
// without its fragment), and the two must agree on whether the URL is taken
// and on every part. A URL that is taken apart, written back from its parts,
// is taken apart to the same parts; an override that is accepted is accepted
// again unchanged.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "domain/url.hpp"
#include "edges/aws/endpoints.hpp"

namespace {

using namespace quorvel;

bool same(const Endpoint& a, const Endpoint& b) {
  return a.tls == b.tls && a.host == b.host && a.ip_literal == b.ip_literal && a.port == b.port &&
         a.base_path == b.base_path;
}

void check_endpoint(const Endpoint& e) {
  if (e.host.empty() || e.port == 0 || (!e.base_path.empty() && (e.base_path.front() != '/' || e.base_path.back() == '/')))
    std::abort();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (lower(text[i]) != lower_word[i]) return false;
  return true;
}

// The reference decomposition: the parts of an absolute http(s) URL with a
// host, or none.
std::optional<HttpUrl> reference(std::string_view url) {
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 0x7f) return std::nullopt;
  }
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  HttpUrl out;
  Endpoint& e = out.endpoint;
  const std::string_view scheme = url.substr(0, sep);
  if (equals_lower(scheme, "https"))
    e.tls = true;
  else if (equals_lower(scheme, "http"))
    e.tls = false;
  else
    return std::nullopt;

  std::string_view rest = url.substr(sep + 3);
  std::size_t cut = 0;
  while (cut < rest.size() && rest[cut] != '/' && rest[cut] != '?' && rest[cut] != '#') ++cut;
  std::string_view authority = rest.substr(0, cut);
  std::string_view tail = rest.substr(cut);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::optional<std::string_view> port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    e.host = std::string(authority.substr(1, close - 1));
    in6_addr a6;
    if (inet_pton(AF_INET6, e.host.c_str(), &a6) != 1) return std::nullopt;
    e.ip_literal = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // A name holds no ':', so the port starts at the last one.
    const std::size_t colon = authority.rfind(':');
    e.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (e.host.empty()) return std::nullopt;
    for (char c : e.host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
      if (!ok) return std::nullopt;
    }
    in_addr a4;
    e.ip_literal = inet_pton(AF_INET, e.host.c_str(), &a4) == 1;
  }
  e.port = e.tls ? 443 : 80;
  if (port) {
    if (port->empty() || port->size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : *port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    e.port = static_cast<std::uint16_t>(value);
  }

  if (const std::size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  out.target = tail.starts_with("/") ? std::string(tail) : "/" + std::string(tail);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);

  const std::optional<HttpUrl> expected = reference(url);
  auto parsed = parse_http_url(url);
  if (parsed.ok() != expected.has_value()) std::abort();
  if (parsed.ok()) {
    const HttpUrl& u = parsed.value();
    if (!same(u.endpoint, expected->endpoint) || u.target != expected->target) std::abort();
    check_endpoint(u.endpoint);
    if (u.target.empty() || u.target.front() != '/' || u.target.find('#') != std::string::npos) std::abort();
    auto again = parse_http_url(u.endpoint.origin() + u.target);
    if (!again.ok() || !same(again.value().endpoint, u.endpoint) || again.value().target != u.target) std::abort();
  } else if (parsed.error().kind() != ErrorKind::InvalidArg || !parsed.error().message().starts_with("URL ")) {
    std::abort();
  }

  Endpoint endpoint;
  const bool endpoint_taken = !take_apart_endpoint_url(url, endpoint);
  if (endpoint_taken != expected.has_value()) std::abort();
  if (endpoint_taken) {
    std::string base = expected->target;
    while (!base.empty() && base.back() == '/') base.pop_back();
    Endpoint want = expected->endpoint;
    want.base_path = base;
    if (!same(endpoint, want)) std::abort();
    check_endpoint(endpoint);
    Endpoint again;
    if (take_apart_endpoint_url(endpoint.url(), again) || !same(again, endpoint)) std::abort();
  }

  auto normalized = aws::normalize_endpoint_url(url, "AWS_ENDPOINT_URL");
  if (normalized.ok()) {
    check_endpoint(normalized.value());
    auto again = aws::normalize_endpoint_url(normalized.value().url(), "AWS_ENDPOINT_URL");
    if (!again.ok() || !same(again.value(), normalized.value())) std::abort();
  } else if (normalized.error().kind() != ErrorKind::InvalidArg) {
    std::abort();
  }
  return 0;
}
