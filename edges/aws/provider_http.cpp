#include "edges/aws/provider_http.hpp"

#include "edges/system/runtime_clock.hpp"

namespace quorvel::aws::detail {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// [scheme, authority, target]
struct Pieces {
  std::string_view scheme;
  std::string_view authority;
  std::string_view target;
};

Pieces pieces(std::string_view url) {
  Pieces p;
  std::size_t sep = url.find("://");
  std::string_view rest = url;
  if (sep != std::string_view::npos) {
    p.scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
  }
  std::size_t end = rest.find_first_of("/?#");
  p.authority = rest.substr(0, end);
  p.target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return p;
}

}  // namespace

rt::Task<Result<http::Response>> exchange(std::shared_ptr<http::Client> http, http::Request request,
                                          http::RequestOptions options, unsigned attempts, std::string peer) {
  if (attempts == 0) attempts = 1;
  std::uint64_t pause_ms = 100;
  for (unsigned attempt = 1;; ++attempt) {
    http::Completion<http::Response> outcome = co_await http->send(request, options);
    bool last = attempt >= attempts;
    if (outcome.ok()) {
      if (outcome.value().status < 500 || last) co_return std::move(outcome.value());
    } else if (last) {
      co_return Error(ErrorKind::Retryable, peer + " did not answer: " + outcome.failure().message);
    }
    co_await edges::sleep_for(Duration::from_millis(pause_ms));
    pause_ms *= 2;
  }
}

std::string url_scheme(std::string_view url) { return lower(pieces(url).scheme); }

std::string url_authority(std::string_view url) {
  Pieces p = pieces(url);
  std::string scheme = lower(p.scheme);
  std::string_view a = p.authority;
  if (std::size_t at = a.rfind('@'); at != std::string_view::npos) a = a.substr(at + 1);
  std::size_t colon = a.rfind(':');
  std::size_t bracket = a.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string_view port = a.substr(colon + 1);
    if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80") || port.empty())
      a = a.substr(0, colon);
  }
  return std::string(a);
}

std::string url_host(std::string_view url) {
  std::string a = lower(url_authority(url));
  if (!a.empty() && a.front() == '[') {
    std::size_t close = a.find(']');
    return a.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  std::size_t colon = a.rfind(':');
  return colon == std::string::npos ? a : a.substr(0, colon);
}

std::string url_target(std::string_view url) {
  Pieces p = pieces(url);
  std::string_view t = p.target;
  if (std::size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  if (t.empty()) return "/";
  if (t.front() == '?') return "/" + std::string(t);
  return std::string(t);
}

}  // namespace quorvel::aws::detail
