/*
 * Sends signed JSON requests to the Lambda control plane and turns the replies into
 * ControlResponse values. send_json makes a single attempt: it fetches credentials, builds and
 * signs the request, sends it, and returns the reply with its status unjudged. resolve_credentials
 * runs the credential step alone, with its own failure text. The two free functions give signing
 * and credential failures one shape, for callers outside the class as well.
 */
#include "edges/control/signed_transport.hpp"

#include "domain/result.hpp"
#include "domain/url.hpp"
#include "edges/aws/sign_request.hpp"
#include "edges/system/runtime_clock.hpp"

namespace quorvel::edges {

// The signing time is read inside this call, so call it just before sending and once the request
// is final: SigV4 covers the method, target, body and signed headers, and a later change to them
// would no longer match the signature.
Result<void> sign_aws_request(http::Request& request, const AwsCredentials& credentials, std::string_view region,
                              std::string_view service, bool s3_rules) {
  auto signed_ok = aws::sign_http_request(request, credentials, region, service, system_unix_now(), s3_rules);
  if (!signed_ok) {
    Error e(ErrorKind::Credentials, "SigV4 signing failed: " + signed_ok.error().message());
    return e.with_source(std::move(signed_ok).error());
  }
  return {};
}

Error credentials_failure(std::string_view operation, Error cause) {
  // The text is built from `cause` before `cause` is moved in as the source; the other order would
  // read a moved-from error.
  Error e(ErrorKind::Credentials, "could not resolve credentials for " + std::string(operation) + ": " +
                                      cause.message() +
                                      ". Waiting will not fix this \u2014 the identity is wrong or absent.");
  return e.with_source(std::move(cause));
}

SignedControlTransport::SignedControlTransport(Region region, Endpoint endpoint,
                                               std::shared_ptr<http::Client> http,
                                               std::shared_ptr<aws::CredentialProvider> credentials, Duration timeout)
    : region_(std::move(region)),
      endpoint_(std::move(endpoint)),
      http_(std::move(http)),
      credentials_(std::move(credentials)),
      timeout_(timeout) {}

rt::Task<Result<control::ControlResponse>> SignedControlTransport::send_json(control::ControlRequest request) {
  auto providing = credentials_->provide();
  auto creds = co_await providing;
  if (!creds) co_return credentials_failure(request.operation, std::move(creds).error());

  http::Request http_request;
  http_request.method = std::string(control::method_text(request.method));
  http_request.endpoint = endpoint_;
  http_request.target = endpoint_.target(request.path);
  http_request.headers.push_back({"content-type", "application/json"});
  if (request.body) http_request.body = std::move(*request.body);
  QV_CO_CHECK(sign_aws_request(http_request, *creds, region_.name(), "lambda", false));

  const std::string url = redact_url(http_request.url());
  auto sending = http_->send(std::move(http_request), http::RequestOptions{timeout_, std::nullopt});
  auto reply = co_await sending;
  // Only a missing reply is an error here. An HTTP error status passes through as a normal
  // response, so the caller must check `status`.
  if (!reply.ok()) {
    co_return Error(ErrorKind::Retryable, "the " + std::string(request.operation) + " request to " + url +
                                              " did not complete: " + reply.failure().message);
  }
  control::ControlResponse response;
  response.status = reply.value().status;
  // Without this header error_type keeps its default, and the status and body alone describe the
  // failure.
  if (const std::string* type = reply.value().header("x-amzn-errortype"))
    response.error_type = control::error_type_from_header(*type);
  response.body = std::move(reply.value().body);
  co_return response;
}

// Sends no request to the endpoint; the error names the region, as there is no operation to name.
rt::Task<Result<AwsCredentials>> SignedControlTransport::resolve_credentials() {
  auto providing = credentials_->provide();
  auto creds = co_await providing;
  if (!creds) {
    Error cause = std::move(creds).error();
    Error e(ErrorKind::Credentials,
            "the default credential chain resolved no credentials for " + std::string(region_.name()) + ": " +
                cause.message() +
                ". It looks at environment variables, the shared config files, SSO, a credential process, then the "
                "instance metadata service.");
    co_return std::move(e.with_source(std::move(cause)));
  }
  co_return std::move(creds).value();
}

}  // namespace quorvel::edges
