// The URL parser (absolute request URLs and endpoint URLs) and the endpoint
// overrides of the AWS configuration. A URL that is taken apart, written back
// from its parts, is taken apart to the same parts; an override that is
// accepted is accepted again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);

  auto parsed = parse_http_url(url);
  HttpUrl taken;
  if (take_apart_http_url(url, taken).has_value() == parsed.ok()) std::abort();
  if (parsed.ok()) {
    const HttpUrl& u = parsed.value();
    check_endpoint(u.endpoint);
    if (u.target.empty() || u.target.front() != '/' || u.target.find('#') != std::string::npos) std::abort();
    auto again = parse_http_url(u.endpoint.origin() + u.target);
    if (!again.ok() || !same(again.value().endpoint, u.endpoint) || again.value().target != u.target) std::abort();
  } else if (parsed.error().kind() != ErrorKind::InvalidArg) {
    std::abort();
  }

  Endpoint endpoint;
  if (!take_apart_endpoint_url(url, endpoint)) {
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
