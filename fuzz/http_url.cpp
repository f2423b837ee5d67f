// The URL a request goes to, and the endpoint overrides of the AWS
// configuration. A URL that parses, written back from its parts, parses to
// the same parts; an override that is accepted is accepted again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "edges/aws/endpoints.hpp"
#include "edges/http/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view url(reinterpret_cast<const char*>(data), size);

  auto parsed = edges::parse_http_url(url);
  if (parsed.ok()) {
    const edges::HttpTarget t = parsed.value();
    if (t.host.empty() || t.authority.empty() || t.port == 0 || t.target.empty() || t.target.front() != '/' ||
        t.target.find('#') != std::string::npos)
      std::abort();
    auto again = edges::parse_http_url((t.tls ? "https://" : "http://") + t.authority + t.target);
    if (!again.ok()) std::abort();
    const edges::HttpTarget& u = again.value();
    if (u.tls != t.tls || u.host != t.host || u.ip_literal != t.ip_literal || u.port != t.port ||
        u.authority != t.authority || u.target != t.target)
      std::abort();
  } else if (parsed.failure().kind != http::Failure::Kind::InvalidUrl) {
    std::abort();
  }

  auto normalized = aws::normalize_endpoint_url(url, "AWS_ENDPOINT_URL");
  if (normalized.ok()) {
    const std::string& n = normalized.value();
    if (n.empty() || n.back() == '/') std::abort();
    auto again = aws::normalize_endpoint_url(n, "AWS_ENDPOINT_URL");
    if (!again.ok() || again.value() != n) std::abort();
  } else if (normalized.error().kind() != ErrorKind::InvalidArg) {
    std::abort();
  }
  return 0;
}
