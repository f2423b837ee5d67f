// Daemon provisioning wired to this process: its environment, filesystem,
// state directory, clock, the code host and OpenSSL.
#pragma once

#include <optional>

#include "app/rozovu/provision.hpp"
#include "domain/result.hpp"

namespace quorvel::core {

// Runs the provisioning for the request; refusals come back as Errors with
// their hints. `trust` is the test seam (another trusted root, web address
// and issuer); the public module never passes it.
rt::Task<Result<rozovu::ProvisionedRozovu>> provision_from_args(rozovu::ProvisionRequest request,
                                                                std::optional<rozovu::ReleaseTrust> trust = std::nullopt);

}  // namespace quorvel::core
