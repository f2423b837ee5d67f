// IAM Identity Center (SSO): the access token `aws sso login` cached, traded
// at the SSO portal for the role's credentials (GetRoleCredentials).
#include "domain/percent_encoding.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"
#include "edges/aws/config_files.hpp"
#include "edges/aws/credential_parsing.hpp"
#include "edges/aws/credential_providers.hpp"
#include "edges/aws/provider_http.hpp"

namespace quorvel::aws {
namespace {

constexpr std::string_view kTokenHeader = "x-amz-sso_bearer_token";
// Counts the first send too, so there are at most two pauses, of 100 and 200 ms.
constexpr unsigned kPortalAttempts = 3;

Error refusal(std::string message) { return Error(ErrorKind::Credentials, std::move(message)); }

class SsoProvider final : public CredentialProvider {
 public:
  SsoProvider(SsoSettings settings, ServiceContext context)
      : settings_(std::move(settings)), context_(std::move(context)) {}

  std::string describe() const override {
    return "the profile " + quote(settings_.profile) + ": SSO role " + settings_.role_name + " in account " +
           settings_.account_id;
  }

  // Settles what needs no network first: the cache file, the expiry and the header check. The file
  // is read on each call, so a new login takes effect without a new provider; the token is not
  // renewed here, and the messages ask for a login instead.
  rt::Task<Result<AwsCredentials>> provide() override {
    const std::string login = login_hint();
    const std::string path = sso_token_path(settings_);
    auto text = read_profile_file(path);
    if (!text) co_return refusal("could not read the cached SSO token " + path + ": " + text.error().message());
    if (!text.value()) {
      co_return refusal("the profile " + quote(settings_.profile) + " signs in through SSO, but there is no cached " +
                        "SSO token (" + path + "); " + login);
    }
    auto token = parse_sso_token_cache(*text.value());
    if (!token) co_return refusal(token.error().message() + " (" + path + "); " + login);
    // A token that expires exactly now counts as expired.
    if (!(context_.clock->unix_now() < token->expires_at)) {
      co_return refusal("the cached SSO token of the profile " + quote(settings_.profile) + " expired at " +
                        format_aws_timestamp(token->expires_at) + "; " + login);
    }
    // The token comes from a file and goes into a header unchanged. Testing it here gives a
    // message with the path and the login hint before a request is built.
    if (!http::is_field_value(token->access_token)) {
      co_return refusal("the cached SSO token (" + path +
                        ") holds a line break or a NUL byte, which cannot go in a header; " + login);
    }
    if (!context_.http) co_return refusal("the SSO portal cannot be reached: no HTTP client");
    // The portal endpoint is looked up for the region in the SSO settings.
    QV_CO_TRY(endpoint, context_.endpoints->endpoint(service_id::kSso, Region::unlisted(settings_.sso_region)));

    http::Request request;
    request.method = "GET";
    request.endpoint = endpoint;
    // Encoding keeps a character such as & inside its value: a role a&b becomes a%26b instead of
    // starting another parameter.
    request.target = endpoint.target("/federation/credentials?role_name=" + percent_encode(settings_.role_name) +
                                      "&account_id=" + percent_encode(settings_.account_id));
    request.headers.push_back({std::string(kTokenHeader), token->access_token});
    http::RequestOptions options;
    options.timeout = Duration::from_secs(30);
    options.max_body = 1u << 20;
    auto sending = detail::exchange(context_.http, *context_.clock, std::move(request), options, kPortalAttempts,
                                    "the SSO portal at " + endpoint.url());
    QV_CO_TRY(reply, co_await sending);
    if (reply.status == 200) {
      auto creds = parse_sso_role_credentials(reply.body);
      if (!creds) co_return refusal(creds.error().message());
      co_return std::move(creds).value();
    }
    std::string type;
    // The error type ends at the first colon: "SomeException:detail" gives SomeException, and
    // without a colon the whole header value is kept.
    if (const std::string* t = reply.header("x-amzn-errortype")) type = std::string(t->substr(0, t->find(':')));
    std::string said = type.empty() ? reply_excerpt(reply.body) : type + ": " + reply_excerpt(reply.body);
    std::string message = "the SSO portal answered GetRoleCredentials for the role " + settings_.role_name +
                          " in account " + settings_.account_id + " with HTTP " + std::to_string(reply.status);
    if (!said.empty()) message += " (" + said + ")";
    // The portal can refuse a token whose cached expiry still lies ahead, so the login hint is
    // needed here too.
    if (reply.status == 401) message += "; the cached SSO token is no longer valid: " + login;
    // The status travels with the error, so a caller need not parse the message for it.
    co_return refusal(std::move(message)).with_http_status(reply.status);
  }

 private:
  std::string login_hint() const {
    return "run `aws sso login --profile " + settings_.profile + "` to sign in again";
  }

  SsoSettings settings_;
  ServiceContext context_;
};

}  // namespace

// The cache file is found by the session name when there is one, else by the start URL. A
// directory of a/b gets a slash before the file name; an empty one gets none, so the path does not
// turn into one at the root.
std::string sso_token_path(const SsoSettings& settings) {
  std::string dir = settings.cache_dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + sso_cache_file_name(settings.session ? *settings.session : settings.start_url);
}

std::shared_ptr<CredentialProvider> make_sso_provider(SsoSettings settings, ServiceContext context) {
  return std::make_shared<SsoProvider>(std::move(settings), std::move(context));
}

}  // namespace quorvel::aws
