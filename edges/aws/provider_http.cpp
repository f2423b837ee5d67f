#include "edges/aws/provider_http.hpp"

#include "app/control/retry.hpp"
#include "domain/text.hpp"

namespace quorvel::aws::detail {
namespace {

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

rt::Task<Result<http::Response>> exchange(std::shared_ptr<http::Client> http, Clock& clock, http::Request request,
                                          http::RequestOptions options, unsigned attempts, std::string peer) {
  control::RetryPolicy policy;
  policy.max_retries = attempts > 1 ? static_cast<int>(attempts - 1) : 0;
  policy.first_delay = kFirstPause;
  policy.jitter = false;
  auto once = [&]() -> rt::Task<Result<http::Response>> {
    http::Completion<http::Response> outcome = co_await http->send(request, options);
    if (!outcome.ok()) co_return Error(ErrorKind::Retryable, peer + " did not answer: " + outcome.failure().message);
    co_return std::move(outcome.value());
  };
  auto again = [](const Result<http::Response>& reply) { return !reply.ok() || reply->status >= 500; };
  auto trying = control::retry_while(once, again, clock, policy);
  auto reply = co_await trying;
  co_return reply;
}

std::string url_scheme(std::string_view url) { return ascii_lowercase(pieces(url).scheme); }

std::string url_authority(std::string_view url) {
  Pieces p = pieces(url);
  std::string scheme = ascii_lowercase(p.scheme);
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
  std::string a = ascii_lowercase(url_authority(url));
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
