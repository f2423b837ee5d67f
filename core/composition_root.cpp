/*
 * Wires the AWS-facing clients of a region from the process's configuration. Each builder takes
 * the shared HTTP client, loads the configuration for the region, and requires a credential
 * provider before it creates anything. Configuration is loaded on each call; only the HTTP client
 * is kept between calls.
 */
#include "core/composition_root.hpp"

#include <mutex>

#include "domain/result.hpp"
#include "edges/aws/credential_chain.hpp"
#include "edges/control/aws_provider_services.hpp"
#include "edges/control/signed_transport.hpp"
#include "edges/http/http_client.hpp"
#include "edges/system/os_entropy.hpp"
#include "edges/system/runtime_clock.hpp"

namespace quorvel::core {

std::shared_ptr<http::Client> shared_http_client() {
  static std::once_flag once;
  static std::shared_ptr<http::Client> client;
  // Concurrent first callers wait here until one of them has built the client. If building throws,
  // the flag stays unset and the next caller tries again.
  std::call_once(once, [] { client = edges::make_http_client(http::ClientSettings{}); });
  return client;
}

Result<std::shared_ptr<control::ControlClient>> control_plane_for_region(const Region& region) {
  auto http = shared_http_client();
  QV_TRY(config, aws::load_aws_config_from_process(region, http));
  QV_TRY(provider, config.credential_provider());
  QV_TRY(endpoint, config.endpoints->endpoint(aws::service_id::kLambda, region));
  // The client starts with the default agent port; a caller that needs another sets it on the
  // returned object.
  auto client = std::make_shared<control::ControlClient>(control::ControlClient{
      region,
      std::make_shared<edges::SignedControlTransport>(region, std::move(endpoint), http, std::move(provider)),
      std::make_shared<edges::RuntimeClock>(),
      std::make_shared<edges::OsEntropy>(),
      control::kDefaultAgentPort,
  });
  return client;
}

// Does its work without suspending; the Task form suits callers that await a client. The region is
// taken by value so that the coroutine holds its own copy.
rt::Task<Result<std::shared_ptr<control::ControlClient>>> build_control_client(Region region) {
  co_return control_plane_for_region(region);
}

Result<std::shared_ptr<control::ProviderServices>> provider_services_for_region(const Region& region) {
  auto http = shared_http_client();
  QV_TRY(config, aws::load_aws_config_from_process(region, http));
  QV_TRY(provider, config.credential_provider());
  // The services receive the endpoint resolver itself rather than one resolved address, so no
  // endpoint is looked up here.
  return std::shared_ptr<control::ProviderServices>(std::make_shared<edges::AwsProviderServices>(
      region, config.endpoints, http, std::move(provider), std::make_shared<edges::RuntimeClock>()));
}

}  // namespace quorvel::core
