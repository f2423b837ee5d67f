// STS AssumeRole (signed with the source identity's keys) and
// AssumeRoleWithWebIdentity (unsigned): the form-encoded Query API with XML
// replies, at the STS endpoint of the client's region.
#include <vector>

#include "app/control/retry.hpp"
#include "domain/percent_encoding.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"
#include "edges/aws/config_files.hpp"
#include "edges/aws/credential_parsing.hpp"
#include "edges/aws/credential_providers.hpp"
#include "edges/aws/provider_http.hpp"
#include "edges/aws/sign_request.hpp"

namespace quorvel::aws {
namespace {

constexpr std::string_view kStsVersion = "2011-06-15";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded; charset=utf-8";
// Counts the first try as well: call_sts turns it into 3 - 1 = 2 retries.
constexpr unsigned kStsAttempts = 3;

Error refusal(std::string message) { return Error(ErrorKind::Credentials, std::move(message)); }

// A configured name wins. Otherwise the name is made from the clock, so at Unix time 1700000000 it
// is "quorvel-session-1700000000"; two calls within the same second share a name.
std::string session_name_or_default(const std::string& name, const Clock& clock) {
  if (!name.empty()) return name;
  return "quorvel-session-" + std::to_string(clock.unix_now().secs);
}

// Joins the pairs in the order given, for example "Action=AssumeRole&Version=2011-06-15". Only
// values are percent-encoded; keys are appended as they are, so they must be plain literals like
// the ones used below.
std::string form(const std::vector<std::pair<std::string_view, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += percent_encode(v);
  }
  return out;
}

// One STS call: POST the form, retried on failed exchanges, 5xx replies and
// throttling (kStsAttempts in all, 200 ms then 400 ms apart); the credentials
// of a 200 reply.
rt::Task<Result<AwsCredentials>> call_sts(ServiceContext context, std::string action, std::string body,
                                          std::optional<AwsCredentials> signer, std::string what) {
  if (!context.http) co_return refusal(what + ": no HTTP client to reach STS");
  QV_CO_TRY(endpoint, context.endpoints->endpoint(service_id::kSts, context.region));
  const std::string peer = "STS at " + endpoint.url();
  // Builds a new request on each try, because sending moves the last one away and a signature
  // carries the time at which it was made. The captures refer to this coroutine's own frame, which
  // stays alive since the retry loop is awaited below.
  auto once = [&]() -> rt::Task<Result<AwsCredentials>> {
    http::Request request;
    request.method = "POST";
    request.endpoint = endpoint;
    request.target = endpoint.target("/");
    request.headers.push_back({"content-type", std::string(kFormType)});
    request.body = body;
    // Signing has to follow the header, target and body assignments: all of them go into the
    // signature, and a later change would make it invalid. Without a signer the request goes out
    // unsigned.
    if (signer) {
      auto signed_ok = sign_http_request(request, *signer, context.region.name(), "sts", context.clock->unix_now());
      if (!signed_ok) co_return refusal(what + ": could not sign the " + action + " request: " +
                                        signed_ok.error().message());
    }
    http::RequestOptions options;
    options.timeout = Duration::from_secs(30);
    options.max_body = 1u << 20;
    auto sending = context.http->send(std::move(request), options);
    http::Completion<http::Response> outcome = co_await sending;
    if (!outcome.ok())
      co_return Error(ErrorKind::Retryable, what + ": " + peer + " did not answer: " + outcome.failure().message);
    http::Response& reply = outcome.value();
    // A 200 reply that cannot be parsed becomes a Credentials error rather than a Retryable one,
    // so it ends the call at once.
    if (reply.status == 200) {
      auto creds = parse_sts_credentials(reply.body);
      if (!creds) co_return refusal(what + ": " + creds.error().message());
      co_return std::move(creds).value();
    }
    std::string code = xml_text(reply.body, "Code").value_or("");
    std::string message = xml_text(reply.body, "Message").value_or("");
    // Throttling can arrive under a 4xx status, so the XML code decides as well: a 400 with code
    // "Throttling" is tried again, while a 403 with "AccessDenied" ends as a Credentials error.
    bool retry = reply.status >= 500 || reply.status == 429 || code == "Throttling" || code == "ThrottlingException" ||
                 code == "IDPCommunicationError";
    // Prefers what the XML says, as "Code: Message" or the code alone; a reply with neither
    // element, such as a proxy's HTML page, is quoted as an excerpt instead.
    std::string said =
        code.empty() && message.empty() ? reply_excerpt(reply.body) : code + (message.empty() ? "" : ": " + message);
    std::string text = what + ": " + action + " failed with HTTP " + std::to_string(reply.status);
    if (!said.empty()) text += " (" + said + ")";
    co_return Error(retry ? ErrorKind::Retryable : ErrorKind::Credentials, std::move(text))
        .with_http_status(reply.status);
  };
  control::RetryPolicy policy;
  policy.max_retries = kStsAttempts - 1;
  policy.first_delay = Duration::from_millis(200);
  // Without jitter the pauses stay at the fixed lengths given above.
  policy.jitter = false;
  auto trying = control::retry_retryable(once, *context.clock, policy);
  auto result = co_await trying;
  co_return result;
}

class AssumeRoleProvider final : public CredentialProvider {
 public:
  AssumeRoleProvider(AssumeRoleSettings settings, ServiceContext context)
      : settings_(std::move(settings)), context_(std::move(context)) {}

  std::string describe() const override {
    // Includes the source's own description, so a role assumed through another role prints the
    // whole chain.
    return settings_.origin + ": assume role " + settings_.role_arn + " with " + settings_.source->describe();
  }

  // Asks the source identity first and signs the STS call with what it returns. Nothing is cached
  // here: each call runs the source and STS again.
  rt::Task<Result<AwsCredentials>> provide() override {
    const std::string what = settings_.origin + " assumes " + settings_.role_arn;
    auto providing = settings_.source->provide();
    Result<AwsCredentials> source = co_await providing;
    if (!source) {
      // Keeps the kind of the source's error, so a Retryable failure still looks Retryable to the
      // caller. The message is copied out before the next line moves the error into the new one.
      Error e(source.error().kind(), what + ", but " + source.error().message());
      e.with_source(std::move(source).error());
      co_return e;
    }
    std::vector<std::pair<std::string_view, std::string>> params = {
        {"Action", "AssumeRole"},
        {"Version", std::string(kStsVersion)},
        {"RoleArn", settings_.role_arn},
        {"RoleSessionName", session_name_or_default(settings_.session_name, *context_.clock)},
    };
    // Optional parameters are left out of the form altogether when unset.
    if (settings_.external_id) params.push_back({"ExternalId", *settings_.external_id});
    if (settings_.duration_seconds) params.push_back({"DurationSeconds", std::to_string(*settings_.duration_seconds)});
    auto sending = call_sts(context_, "AssumeRole", form(params), std::move(source).value(), what);
    co_return co_await sending;
  }

 private:
  AssumeRoleSettings settings_;
  ServiceContext context_;
};

class WebIdentityProvider final : public CredentialProvider {
 public:
  WebIdentityProvider(WebIdentitySettings settings, ServiceContext context)
      : settings_(std::move(settings)), context_(std::move(context)) {}

  std::string describe() const override {
    return settings_.origin + ": web identity token " + settings_.token_file + " for " + settings_.role_arn;
  }

  // Reads the token file on each call, so a token replaced on disk is used the next time
  // credentials are fetched.
  rt::Task<Result<AwsCredentials>> provide() override {
    const std::string what = settings_.origin + " assumes " + settings_.role_arn + " with a web identity";
    auto text = read_profile_file(settings_.token_file);
    if (!text) co_return refusal(what + ": could not read the token file " + settings_.token_file + ": " +
                                 text.error().message());
    // The read has two levels: an error means the file could not be read, an empty optional that
    // it is not there. Each gets its own message.
    if (!text.value()) co_return refusal(what + ": the token file " + settings_.token_file + " does not exist");
    // Token files often end in a line break, which would otherwise be encoded into the token. A
    // file of blanks alone counts as empty.
    std::string token(trim_whitespace(*text.value()));
    if (token.empty()) co_return refusal(what + ": the token file " + settings_.token_file + " is empty");
    std::vector<std::pair<std::string_view, std::string>> params = {
        {"Action", "AssumeRoleWithWebIdentity"},
        {"Version", std::string(kStsVersion)},
        {"RoleArn", settings_.role_arn},
        {"RoleSessionName", session_name_or_default(settings_.session_name, *context_.clock)},
        {"WebIdentityToken", std::move(token)},
    };
    // No signer is passed: the token in the form proves the identity, so this call needs no AWS
    // keys beforehand.
    auto sending = call_sts(context_, "AssumeRoleWithWebIdentity", form(params), std::nullopt, what);
    co_return co_await sending;
  }

 private:
  WebIdentitySettings settings_;
  ServiceContext context_;
};

}  // namespace

std::shared_ptr<CredentialProvider> make_assume_role_provider(AssumeRoleSettings settings, ServiceContext context) {
  return std::make_shared<AssumeRoleProvider>(std::move(settings), std::move(context));
}

std::shared_ptr<CredentialProvider> make_web_identity_provider(WebIdentitySettings settings, ServiceContext context) {
  return std::make_shared<WebIdentityProvider>(std::move(settings), std::move(context));
}

}  // namespace quorvel::aws
