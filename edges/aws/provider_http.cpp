/*
 * Runs a single-send coroutine under a retry policy and a test of its outcome, and maps client
 * failures to the error kinds by which that test tells a passing failure from a lasting one.
 */
#include "edges/aws/provider_http.hpp"

#include "app/control/retry.hpp"

namespace quorvel::aws::detail {

rt::Task<Result<http::Response>> exchange(std::shared_ptr<http::Client> http, Clock& clock, http::Request request,
                                          http::RequestOptions options, unsigned attempts, std::string peer) {
  control::RetryPolicy policy;
  // Attempts count the first send, retries do not: 3 gives 2 retries, while 0 and 1 both give a
  // single send.
  policy.max_retries = attempts > 1 ? static_cast<int>(attempts - 1) : 0;
  policy.first_delay = kFirstPause;
  policy.jitter = false;
  // Captures by reference, which holds because this coroutine awaits the whole retry loop. The
  // request is not moved from, so a later attempt can send it again.
  auto once = [&]() -> rt::Task<Result<http::Response>> {
    auto sending = http->send(request, options);
    http::Completion<http::Response> outcome = co_await sending;
    if (!outcome.ok()) {
      // A request that cannot be put on the wire (a header value from the
      // configuration that would break the message) fails alike every time.
      if (outcome.failure().kind == http::Failure::Kind::InvalidRequest)
        co_return Error(ErrorKind::Credentials, peer + " cannot be asked: " + outcome.failure().message);
      co_return Error(ErrorKind::Retryable, peer + " did not answer: " + outcome.failure().message);
    }
    co_return std::move(outcome.value());
  };
  auto again = [](const Result<http::Response>& reply) {
    return reply.ok() ? reply->status >= 500 : reply.error().kind() == ErrorKind::Retryable;
  };
  auto trying = control::retry_while(once, again, clock, policy);
  auto reply = co_await trying;
  co_return reply;
}

// Works before exchange is called, so the Retryable error made here is not retried there.
Result<http::Request> sendable(http::Completion<http::Request> made, const std::string& peer) {
  if (!made.ok()) return Error(ErrorKind::Retryable, peer + " did not answer: " + made.failure().message);
  return std::move(made.value());
}

}  // namespace quorvel::aws::detail
