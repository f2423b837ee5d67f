// Container credentials (ECS task roles, EKS pod identity): a GET on the
// endpoint the container runtime names, optionally with an authorization token.
#include <arpa/inet.h>

#include <array>

#include "domain/result.hpp"
#include "domain/text.hpp"
#include "domain/url.hpp"
#include "edges/aws/config_files.hpp"
#include "edges/aws/credential_parsing.hpp"
#include "edges/aws/credential_providers.hpp"
#include "edges/aws/provider_http.hpp"

namespace quorvel::aws {
namespace {

// Hosts a full URI may name besides numeric loopback addresses. They are compared as lower-case
// text, with no name lookup; localhost is listed because is_loopback accepts only numeric
// addresses.
constexpr std::array<std::string_view, 4> kContainerHosts = {"169.254.170.2", "169.254.170.23", "fd00:ec2::23",
                                                             "localhost"};

// Takes numeric addresses only: a host name fails both inet_pton calls and gives false. s_addr is
// in network byte order, so ntohl comes first, and the shift by 24 leaves the first octet; the
// whole 127 block counts as loopback, not just one address.
bool is_loopback(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Error refusal(std::string message) { return Error(ErrorKind::Credentials, std::move(message)); }

// Keeps no credentials between calls: provide reads the token anew and asks the endpoint again, so
// a token file rewritten in the meantime is picked up.
class ContainerProvider final : public CredentialProvider {
 public:
  ContainerProvider(ContainerSettings settings, std::shared_ptr<http::Client> http, std::shared_ptr<Clock> clock)
      : settings_(std::move(settings)), http_(std::move(http)), clock_(std::move(clock)) {}

  // The URL is redacted because this text goes into error messages.
  std::string describe() const override { return "the container credentials endpoint " + redact_url(settings_.url); }

  rt::Task<Result<AwsCredentials>> provide() override {
    const std::string peer = describe();
    // Only a URL given in full is held to the host rules. This runs before the token is read, so a
    // refused host is not sent the token.
    if (settings_.full_uri) {
      QV_CO_CHECK(check_container_url(settings_.url));
    }
    if (!http_) co_return refusal(peer + " cannot be reached: no HTTP client");
    QV_CO_TRY(made, detail::sendable(http::request_to("GET", settings_.url), peer));
    http::Request request = std::move(made);
    request.headers.push_back({"accept", "application/json"});
    QV_CO_TRY(token, authorization());
    if (token) request.headers.push_back({"authorization", *token});
    http::RequestOptions options;
    options.timeout = settings_.timeout;
    options.max_body = 1u << 20;
    auto sending = detail::exchange(http_, *clock_, std::move(request), options, settings_.attempts, peer);
    QV_CO_TRY(reply, co_await sending);
    if (reply.status != 200) {
      co_return refusal(peer + " answered HTTP " + std::to_string(reply.status) + ": " +
                        reply_excerpt(reply.body));
    }
    auto creds = parse_metadata_credentials(reply.body);
    if (!creds) co_return refusal(peer + " sent no usable credentials: " + creds.error().message());
    co_return std::move(creds).value();
  }

 private:
  // The Authorization value: the token file's contents, else the token.
  Result<std::optional<std::string>> authorization() const {
    // With neither source set this stays empty and the request goes out without an authorization
    // header.
    std::optional<std::string> token;
    if (settings_.token_file) {
      auto text = read_profile_file(*settings_.token_file);
      if (!text) {
        return refusal("could not read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE " + *settings_.token_file + ": " +
                       text.error().message());
      }
      // A missing file arrives as a success without a value, apart from a read error. It is
      // refused rather than falling back to settings_.token.
      if (!text.value()) {
        return refusal("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE names " + *settings_.token_file +
                       ", which does not exist");
      }
      // Token files often end in a newline, which would fail the header check below; only the end
      // is trimmed.
      token = std::string(trim_end_whitespace(*text.value()));
    } else if (settings_.token) {
      token = settings_.token;
    }
    if (token && !http::is_field_value(*token))
      return refusal("the container authorization token holds a line break or a NUL byte, which cannot go in a header");
    return token;
  }

  ContainerSettings settings_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace

// Checks the scheme, then that the URL can be taken apart, then the host. The messages quote the
// URL redacted, since it may hold secrets.
Result<void> check_container_url(std::string_view url) {
  if (!has_http_scheme(url)) {
    return refusal("AWS_CONTAINER_CREDENTIALS_FULL_URI " + quote(redact_url(url)) + " is not an http or https URL");
  }
  HttpUrl parsed;
  if (auto why = take_apart_http_url(url, parsed))
    return refusal("AWS_CONTAINER_CREDENTIALS_FULL_URI " + quote(redact_url(url)) + " " + *why);
  // Host names ignore case, so lower-casing lets LOCALHOST match the list.
  const std::string host = ascii_lowercase(parsed.endpoint.host);
  if (is_loopback(host)) return {};
  for (auto allowed : kContainerHosts)
    if (host == allowed) return {};
  std::string message = "AWS_CONTAINER_CREDENTIALS_FULL_URI " + quote(redact_url(url)) + " names the host " + quote(host) +
                        "; container credentials are fetched only from a loopback address or from ";
  for (std::size_t i = 0; i < kContainerHosts.size(); ++i) {
    // Joins the hosts as "a, b, c or d": with four entries i = 1 and 2 put a comma in front and i
    // = 3 puts " or ".
    if (i) message += i + 1 == kContainerHosts.size() ? " or " : ", ";
    message += kContainerHosts[i];
  }
  return refusal(std::move(message));
}

std::shared_ptr<CredentialProvider> make_container_provider(ContainerSettings settings,
                                                            std::shared_ptr<http::Client> http,
                                                            std::shared_ptr<Clock> clock) {
  return std::make_shared<ContainerProvider>(std::move(settings), std::move(http), std::move(clock));
}

}  // namespace quorvel::aws
