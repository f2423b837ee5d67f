#include "app/ports/aws_config.hpp"

#include "domain/host_name.hpp"

namespace quorvel::aws {
namespace {

struct UrlParts {
  std::string_view scheme_sep;  // "https://"
  std::string_view host;        // without the port; IPv6 literals keep their brackets
  std::string_view rest;        // ":port/base" or ""
};

UrlParts split_url(std::string_view url) {
  UrlParts p;
  std::size_t sep = url.find("://");
  std::size_t host_at = sep == std::string_view::npos ? 0 : sep + 3;
  p.scheme_sep = url.substr(0, host_at);
  std::string_view after = url.substr(host_at);
  std::size_t end;
  if (!after.empty() && after.front() == '[') {
    end = after.find(']');
    end = end == std::string_view::npos ? after.size() : end + 1;
  } else {
    end = after.find_first_of(":/?");
    if (end == std::string_view::npos) end = after.size();
  }
  p.host = after.substr(0, end);
  p.rest = after.substr(end);
  return p;
}

bool is_ip_literal(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  if (host.empty()) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

Result<std::string> EndpointResolver::endpoint_url(std::string_view service_id, const Region& region) const {
  auto r = resolve(service_id, region);
  if (!r) return std::move(r).error();
  return std::move(r->url);
}

Result<std::string> s3_bucket_url(const EndpointResolver& endpoints, const Region& region, std::string_view bucket) {
  if (auto ok = check_host_labels("bucket name", bucket); !ok) return std::move(ok).error();
  auto resolved = endpoints.resolve(service_id::kS3, region);
  if (!resolved) return std::move(resolved).error();
  const std::string& base = resolved->url;
  UrlParts parts = split_url(base);
  bool path_style = bucket.find('.') != std::string_view::npos || (resolved->configured && is_ip_literal(parts.host));
  if (path_style) {
    std::string out = base;
    out += '/';
    out += bucket;
    return out;
  }
  std::string out(parts.scheme_sep);
  out += bucket;
  out += '.';
  out += parts.host;
  out += parts.rest;
  return out;
}

Result<std::shared_ptr<CredentialProvider>> AwsConfig::credential_provider() const {
  if (credentials) return credentials;
  return Error(ErrorKind::Credentials, std::string(kNoCredentialsProviderMessage));
}

}  // namespace quorvel::aws
