/*
 * Adapts an HTTP client request to the SigV4 signer and appends the headers that the signer
 * returns; when signing fails, the request stays as it was.
 */
#include "edges/aws/sign_request.hpp"

#include <vector>

#include "domain/result.hpp"
#include "edges/aws/sigv4.hpp"

namespace quorvel::aws {

Result<void> sign_http_request(http::Request& request, const AwsCredentials& credentials, std::string_view region,
                               std::string_view service, UnixTime at, bool s3_rules) {
  const std::string host = request.endpoint.authority();
  std::vector<HeaderView> views;
  views.reserve(request.headers.size());
  for (const auto& h : request.headers) views.push_back({h.name, h.value});
  SignableRequest signable{request.method, request.target, views, host, request.body, std::nullopt};
  SigningParams params{region, service, at, s3_rules ? SignerSettings::s3() : SignerSettings::standard()};
  QV_TRY(signed_out, sign_headers(signable, credentials, params));
  // Appending has to wait until signing is done: `views` points into request.headers, whose growth
  // could move the strings.
  for (auto& h : signed_out.headers) request.headers.push_back({std::move(h.name), std::move(h.value)});
  return {};
}

}  // namespace quorvel::aws
