/*
 * Mints Bedrock bearer tokens, either from keys the caller passes or from the AWS credential
 * chain, and works out the base address Codex uses. Both ways of minting end in the edges layer
 * with the current system time as an argument. The chain and the address each load the AWS
 * configuration anew through the shared HTTP client.
 */
#include "core/bedrock_token.hpp"

#include "core/composition_root.hpp"
#include "domain/result.hpp"
#include "edges/agents/bedrock_token.hpp"
#include "edges/aws/credential_chain.hpp"
#include "edges/system/runtime_clock.hpp"

namespace quorvel::core {

// Not a coroutine: it loads no configuration and asks no provider, and the result of the edges
// call, refusals included, is returned unchanged.
Result<agents::BearerToken> mint_bedrock_token_with_credentials(const Region& region, std::string access_key_id,
                                                                std::string secret_access_key,
                                                                std::optional<std::string> session_token,
                                                                double credentials_expires_at,
                                                                std::optional<double> ttl_seconds) {
  return edges::mint_bedrock_token_with_credentials(region, std::move(access_key_id), std::move(secret_access_key),
                                                    std::move(session_token), credentials_expires_at, ttl_seconds,
                                                    edges::system_unix_now());
}

rt::Task<Result<agents::BearerToken>> mint_bedrock_token_from_chain(Region region, Duration lifetime) {
  QV_CO_TRY(config, aws::load_aws_config_from_process(region, shared_http_client()));
  // An empty provider pointer means the chain found no source at all. It has to be caught before
  // the call through it below, and it gets a message of its own, apart from a provider that was
  // found but failed.
  if (!config.credentials) {
    co_return Error(ErrorKind::Credentials,
                    "no credentials provider resolved, so no Bedrock token can be minted. The default chain looks at "
                    "environment variables, the shared config files, SSO, a credential process, then the EC2 "
                    "instance metadata service; none of them answered.");
  }
  auto providing = config.credentials->provide();
  auto credentials = co_await providing;
  if (!credentials) {
    // The failure is always reported as kind Credentials, whatever kind the provider gave. Its
    // message is copied into the new text first, since the original error is then moved in as the
    // source.
    Error failure(ErrorKind::Credentials,
                  "the credential chain resolved but could not provide credentials: " + credentials.error().message());
    failure.with_source(std::move(credentials).error());
    co_return failure;
  }
  // The clock is read after the provider has answered, so time spent waiting for credentials is
  // not taken out of the token's lifetime.
  co_return edges::mint_bedrock_token(*credentials, region, lifetime, edges::system_unix_now());
}

Result<std::string> codex_base_url(const Region& region) {
  QV_TRY(config, aws::load_aws_config_from_process(region, shared_http_client()));
  QV_TRY(endpoint, config.endpoints->endpoint(aws::service_id::kBedrockRuntime, region));
  // The path is appended to whatever endpoint was resolved, so a configured override gets it too.
  return endpoint.url() + "/openai/v1";
}

}  // namespace quorvel::core
