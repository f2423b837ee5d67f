/*
 * Uploads objects to S3 and asks STS which account the caller belongs to, each as a signed HTTPS
 * request with retries. Both public methods resolve their endpoint once, then hand the retry
 * helper a lambda that builds a new request and passes it to send_once. That helper fetches
 * credentials, signs, sends, and returns status and body whatever the status, so judging the reply
 * stays with the calling method. The injected clock goes to the retry helper; signing reads the
 * system clock.
 */
#include "edges/control/aws_provider_services.hpp"

#include "app/control/classify.hpp"
#include "app/control/provider_calls.hpp"
#include "app/control/retry.hpp"
#include "domain/result.hpp"
#include "domain/url.hpp"
#include "edges/control/signed_transport.hpp"

namespace quorvel::edges {

AwsProviderServices::AwsProviderServices(Region region, std::shared_ptr<const aws::EndpointResolver> endpoints,
                                         std::shared_ptr<http::Client> http,
                                         std::shared_ptr<aws::CredentialProvider> credentials,
                                         std::shared_ptr<Clock> clock)
    : region_(std::move(region)),
      endpoints_(std::move(endpoints)),
      http_(std::move(http)),
      credentials_(std::move(credentials)),
      clock_(std::move(clock)) {}

rt::Task<Result<AwsProviderServices::Reply>> AwsProviderServices::send_once(std::string_view operation,
                                                                            std::string_view service, bool s3_rules,
                                                                            http::Request request) {
  // Credentials are asked for on every attempt, so a retry signs with what the provider hands out
  // then, not with the first attempt's answer.
  auto providing = credentials_->provide();
  auto creds = co_await providing;
  if (!creds) co_return credentials_failure(operation, std::move(creds).error());
  QV_CO_CHECK(sign_aws_request(request, *creds, region_.name(), service, s3_rules));
  // Taken before the request is moved into send, because the failure text below still needs the
  // URL.
  const std::string url = redact_url(request.url());
  auto sending = http_->send(std::move(request), http::RequestOptions{kProviderServicesTimeout, std::nullopt});
  auto reply = co_await sending;
  // Retryable stands for a request that got no reply. A 500, say, is a reply and goes back as
  // Reply{500, body} for the caller to classify.
  if (!reply.ok()) {
    co_return Error(ErrorKind::Retryable, "the " + std::string(operation) + " request to " + url +
                                              " did not complete: " + reply.failure().message);
  }
  co_return Reply{reply.value().status, std::move(reply.value().body)};
}

rt::Task<Result<std::string>> AwsProviderServices::get_caller_identity() {
  QV_CO_TRY(endpoint, endpoints_->endpoint(aws::service_id::kSts, region_));
  auto attempts = control::retry_retryable(
      [&]() -> rt::Task<Result<std::string>> {
        // Built inside the lambda because send_once consumes the request and signs it with the
        // current time; each attempt needs its own.
        http::Request request{"POST",
                              endpoint,
                              endpoint.target("/"),
                              {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"}},
                              "Action=GetCallerIdentity&Version=2011-06-15"};
        auto sending = send_once("GetCallerIdentity", "sts", false, std::move(request));
        QV_CO_TRY(reply, co_await sending);
        if (reply.status == 200) co_return control::account_from_caller_identity(reply.body);
        co_return control::classify_xml_error(control::XmlService::Sts, "GetCallerIdentity", reply.status,
                                              reply.body);
      },
      *clock_);
  co_return co_await attempts;
}

rt::Task<Result<void>> AwsProviderServices::put_object(std::string bucket, std::string key, std::string bytes) {
  QV_CO_TRY(bucket_at, aws::s3_bucket_endpoint(*endpoints_, region_, bucket));
  const std::string target = bucket_at.target("/" + control::encode_s3_key(key));
  const std::string label = "PutObject s3://" + bucket + "/" + key;
  auto attempts = control::retry_retryable(
      [&]() -> rt::Task<Result<void>> {
        // `bytes` is copied, not moved, so that a further attempt still has the whole body to
        // send.
        http::Request request{"PUT", bucket_at, target, {{"content-type", "application/zip"}}, bytes};
        auto sending = send_once("PutObject", "s3", true, std::move(request));
        QV_CO_TRY(reply, co_await sending);
        if (reply.status == 200) co_return Result<void>{};
        co_return control::classify_xml_error(control::XmlService::S3, label, reply.status, reply.body);
      },
      *clock_);
  co_return co_await attempts;
}

}  // namespace quorvel::edges
