/*
 * Decides what the local HTTP forward lets through and how it rewrites it, as functions that keep
 * no state between calls. A request is judged by its Host values and its declared length, and its
 * target is joined from endpoint and path. Hop-by-hop headers are removed in place from the
 * caller's list, and an endpoint-proxy status is turned into an explanation. Malformed input is
 * answered with false or an empty optional, never with an exception of its own.
 */
#include "domain/forward/forward_rules.hpp"

#include <algorithm>
#include <charconv>

#include "domain/http_field.hpp"
#include "domain/text.hpp"

namespace quorvel::forward {
namespace {

// True for an empty text, so callers test for that themselves. Bytes from 0x80 up fail whether
// `char` is signed or not: as negative values they fail the first test, as large ones the second.
bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool host_names_local(const std::vector<std::string_view>& values, const tunnel::ListenAddress& local) {
  if (values.size() != 1) return false;
  std::string_view value = values.front();
  // The empty test must come before `host.front()` below, which needs at least one character.
  if (!visible_ascii(value) || value.empty() || value.find('@') != std::string_view::npos) return false;
  std::string_view host = value;
  std::uint16_t port = 80;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    // The brackets stay part of the host, because the literal parsed further down needs them:
    // "[::1]:8080" gives host "[::1]" and port 8080.
    host = host.substr(0, close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || rest.size() == 1) return false;
      rest.remove_prefix(1);
      unsigned parsed = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parsed);
      // The whole rest must be digits, so "80x" is refused. The range is checked before the cast
      // to 16 bits; otherwise 65616 would wrap round to 80 and match a listener on that port.
      if (ec != std::errc() || end != rest.data() + rest.size() || parsed > 65535) return false;
      port = static_cast<std::uint16_t>(parsed);
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view digits = host.substr(colon + 1);
    host = host.substr(0, colon);
    unsigned parsed = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || parsed > 65535) return false;
    port = static_cast<std::uint16_t>(parsed);
  }
  if (port != local.port || host.empty()) return false;
  // "localhost" is settled here without any lookup, and only a loopback listener answers to it.
  if (ascii_lowercase(host) == "localhost") return local.loopback();
  // The port was compared above, so ":0" only completes the address-and-port form that the parser
  // takes; the parsed port is not looked at. Any name other than "localhost" has to parse as an
  // address here or is refused.
  const std::string literal = std::string(host) + ":0";
  auto parsed = tunnel::parse_listen_address(std::string_view(literal));
  if (!parsed.ok()) return false;
  // A loopback listener accepts every loopback address, not just its own; other listeners need the
  // same family and the same bytes.
  if (local.loopback()) return parsed->loopback();
  return parsed->v6 == local.v6 && parsed->bytes == local.bytes;
}

// `from_chars` takes no "+" itself, so one is removed first: "+42" gives 42, while "++42", "-1"
// and "42 " give none. A number past 64 bits is reported through `ec`.
std::optional<std::uint64_t> declared_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

std::string target_url(std::string_view endpoint, std::string_view path_and_query) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string url;
  if (endpoint.substr(0, 8) != "https://" && endpoint.substr(0, 7) != "http://") url = "https://";
  url.append(endpoint);
  // A bare query gets its slash too: endpoint "h//" and "?q" end in "h/?q".
  if (path_and_query.empty() || path_and_query.front() != '/') url.push_back('/');
  url.append(path_and_query);
  return url;
}

void strip_hop_by_hop(Headers& headers, bool upgrade) {
  // Names are collected from every Connection header before anything is erased, as lowercase
  // copies, so they outlive the headers they came from.
  std::vector<std::string> named;
  for (const auto& [name, value] : headers) {
    if (ascii_lowercase(name) != "connection") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view piece = trim(rest.substr(0, comma));
      // Empty pieces, as in "a,,b", and pieces that are not tokens are passed over.
      if (http::is_field_name(piece)) named.push_back(ascii_lowercase(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  static const std::string_view kAlways[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                             "te", "trailer", "upgrade"};
  auto drop = [&](const std::string& lower) {
    // This test precedes the lookup in `named` because an upgrade request normally lists "upgrade"
    // in its own Connection header, which would otherwise remove the Upgrade header.
    const bool kept = upgrade && (lower == "connection" || lower == "upgrade");
    if (kept) return false;
    if (std::find(named.begin(), named.end(), lower) != named.end()) return true;
    return std::find(std::begin(kAlways), std::end(kAlways), lower) != std::end(kAlways);
  };
  headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return drop(ascii_lowercase(h.first)); }),
                headers.end());
  // The old Connection values may still list headers just dropped, so all of them give way to a
  // single one: "keep-alive, Upgrade" becomes "upgrade".
  if (upgrade) {
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [](const auto& h) { return ascii_lowercase(h.first) == "connection"; }),
                  headers.end());
    headers.emplace_back("Connection", "upgrade");
  }
}

std::optional<std::string> refusal_text(std::uint16_t status, std::uint16_t guest_port) {
  const std::string port = std::to_string(guest_port);
  switch (status) {
    case 401:
      return std::string(
          "the endpoint proxy rejected the credential (401). On a long-lived tunnel this usually means a minted token "
          "expired without being refreshed; the mint count is the observable that says whether a refresh happened.");
    case 403:
      return "the endpoint proxy refused the request for port " + port +
             " (403 Access to port denied): the minted token's scope does not cover it. Nothing was wrong with the "
             "guest \u2014 the credential never authorized this port.";
    case 502:
      return "the endpoint proxy reached the VM and found nothing listening on port " + port +
             " (502). The credential is correct and the scope covers the port, so this is a dead server in the guest "
             "rather than an auth problem.";
    default:
      return std::nullopt;
  }
}

}  // namespace quorvel::forward
