// The composition root: a region's control-plane client and provider services
// wired from the AWS configuration chain, the shared HTTPS client and the
// system adapters.
#pragma once

#include <memory>

#include "app/control/control_client.hpp"
#include "app/ports/http.hpp"
#include "app/ports/provider_services.hpp"
#include "app/runtime/task.hpp"
#include "domain/region.hpp"

namespace quorvel::core {

// One HTTPS client (and connection pool) for the process: every AWS call
// shares it; each request carries its own deadline.
std::shared_ptr<http::Client> shared_http_client();

// The control client of a region: configuration loaded for that region
// explicitly, its credential provider (none is a Credentials failure), the
// regional endpoint of the service or its configured override.
Result<std::shared_ptr<control::ControlClient>> control_plane_for_region(const Region& region);
rt::Task<Result<std::shared_ptr<control::ControlClient>>> build_control_client(Region region);

// The S3 and STS calls of a region.
Result<std::shared_ptr<control::ProviderServices>> provider_services_for_region(const Region& region);

}  // namespace quorvel::core
