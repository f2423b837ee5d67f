// SigV4 over an HTTP request as the HTTP client will send it.
#pragma once

#include <string_view>

#include "app/ports/http.hpp"
#include "domain/aws_credentials.hpp"
#include "domain/result.hpp"

namespace quorvel::aws {

// Signs `request` in place for `service` in `region` at `at`: adds
// x-amz-date, the session token, the payload hash when the S3 rules ask for
// it, and authorization, over the Host value and target the HTTP client sends.
// The signer's refusal is returned as it is.
Result<void> sign_http_request(http::Request& request, const AwsCredentials& credentials, std::string_view region,
                               std::string_view service, UnixTime at, bool s3_rules = false);

}  // namespace quorvel::aws
