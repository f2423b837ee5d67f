// The EC2 instance metadata service, IMDSv2: a session token from
// PUT /latest/api/token, then the role name and the role's credentials.
#include "domain/percent_encoding.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"
#include "domain/url.hpp"
#include "edges/aws/credential_parsing.hpp"
#include "edges/aws/credential_providers.hpp"
#include "edges/aws/provider_http.hpp"

namespace quorvel::aws {
namespace {

constexpr std::string_view kTokenPath = "/latest/api/token";
// Ends in a slash: asked as it stands it names the role, and with a role appended it gives that
// role's credentials.
constexpr std::string_view kCredentialsPath = "/latest/meta-data/iam/security-credentials/";
constexpr std::string_view kTokenTtlHeader = "x-aws-ec2-metadata-token-ttl-seconds";
constexpr std::string_view kTokenHeader = "x-aws-ec2-metadata-token";
// Seconds, as header text: six hours. provide asks for a new token on each call, so one token
// serves just the two GETs that follow it.
constexpr std::string_view kTokenTtl = "21600";

Error refusal(std::string message) { return Error(ErrorKind::Credentials, std::move(message)); }

class ImdsProvider final : public CredentialProvider {
 public:
  // base_url_ reads the member settings_, not the parameter, which has been moved from by then.
  // This needs settings_ to stay declared before base_url_.
  ImdsProvider(ImdsSettings settings, std::shared_ptr<http::Client> http, std::shared_ptr<Clock> clock)
      : settings_(std::move(settings)), http_(std::move(http)), clock_(std::move(clock)), base_url_(trimmed(settings_.endpoint)) {}

  std::string describe() const override { return "the EC2 instance metadata service at " + redact_url(base_url_.text()); }

  // Three requests in a fixed order: the token goes into both GETs, and the role name from the
  // first GET completes the path of the second. A failed step ends the run with its error.
  rt::Task<Result<AwsCredentials>> provide() override {
    const std::string peer = describe();
    if (!http_) co_return refusal(peer + " cannot be reached: no HTTP client");

    QV_CO_TRY(made, detail::sendable(base_url_.request("PUT", kTokenPath), peer));
    http::Request put = std::move(made);
    put.headers.push_back({std::string(kTokenTtlHeader), std::string(kTokenTtl)});
    auto asking_token = send(std::move(put));
    QV_CO_TRY(token_reply, co_await asking_token);
    if (token_reply.status != 200) co_return status_error("a session token", token_reply);
    std::string token(trim_whitespace(token_reply.body));
    // A line break inside the token would break the header that get copies it into.
    if (token.empty() || token.find_first_of("\r\n") != std::string::npos)
      co_return refusal(peer + " answered the token request without a usable token");

    auto asking_role = get(std::string(kCredentialsPath), token);
    QV_CO_TRY(role_reply, co_await asking_role);
    // Tested ahead of the general status check so that an instance without a role gets its own
    // message; exchange does not retry a 404.
    if (role_reply.status == 404)
      co_return refusal(peer + " says this instance has no IAM role (instance profile) attached");
    if (role_reply.status != 200) co_return status_error("the instance's role name", role_reply);
    std::string_view names = role_reply.body;
    // Only the first line counts: a body of "alpha", newline, "beta" gives alpha. Without a
    // newline find returns npos and substr takes the whole body.
    std::string role(trim_whitespace(names.substr(0, names.find('\n'))));
    if (role.empty()) co_return refusal(peer + " says this instance has no IAM role (instance profile) attached");

    // The role name comes from a reply and is put into a path, so it is percent-encoded.
    auto asking_creds = get(std::string(kCredentialsPath) + percent_encode(role), token);
    QV_CO_TRY(creds_reply, co_await asking_creds);
    if (creds_reply.status != 200) co_return status_error("the credentials of the role " + role, creds_reply);
    auto creds = parse_metadata_credentials(creds_reply.body);
    if (!creds) co_return refusal(peer + " sent no usable credentials for the role " + role + ": " +
                                  creds.error().message());
    co_return std::move(creds).value();
  }

 private:
  // path and token are taken by value because the task is awaited in a later statement, after the
  // temporaries passed in are gone.
  rt::Task<Result<http::Response>> get(std::string path, std::string token) {
    QV_CO_TRY(made, detail::sendable(base_url_.request("GET", path), describe()));
    http::Request request = std::move(made);
    request.headers.push_back({std::string(kTokenHeader), std::move(token)});
    auto sending = send(std::move(request));
    co_return co_await sending;
  }

  // The request paths begin with a slash, so an endpoint ending in one would double it. An
  // endpoint of slashes alone becomes empty.
  static std::string trimmed(std::string endpoint) {
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return endpoint;
  }

  // The timeout and the attempts apply to each request on its own, so the three steps of provide
  // can together take several times settings_.timeout.
  rt::Task<Result<http::Response>> send(http::Request request) {
    http::RequestOptions options;
    options.timeout = settings_.timeout;
    options.max_body = 1u << 20;
    auto sending = detail::exchange(http_, *clock_, std::move(request), options, settings_.attempts, describe());
    co_return co_await sending;
  }

  Error status_error(const std::string& what, const http::Response& reply) const {
    std::string message = describe() + " answered HTTP " + std::to_string(reply.status) + " when asked for " + what;
    std::string said = reply_excerpt(reply.body);
    if (!said.empty()) message += ": " + said;
    return refusal(std::move(message));
  }

  ImdsSettings settings_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<Clock> clock_;
  http::BaseUrl base_url_;  // the endpoint without trailing '/'
};

}  // namespace

std::shared_ptr<CredentialProvider> make_imds_provider(ImdsSettings settings, std::shared_ptr<http::Client> http,
                                                       std::shared_ptr<Clock> clock) {
  return std::make_shared<ImdsProvider>(std::move(settings), std::move(http), std::move(clock));
}

}  // namespace quorvel::aws
