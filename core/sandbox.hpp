// Wiring of sandboxes: the system ports a sandbox uses and the adoption of a
// VM another process launched.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/runtime/task.hpp"
#include "app/sandbox/state.hpp"
#include "domain/region.hpp"
#include "domain/result.hpp"

namespace quorvel::core {

// Sessions finished with the system backend and runtime clock, OpenSSL's
// X25519, and warnings to standard error.
sandbox::SandboxPorts system_sandbox_ports();

// The region's control-plane client with the daemon port to mint proxy
// credentials for (port 0 refused), then the adopt: one GetZarizov, the
// endpoint and state checks, the session.
rt::Task<Result<std::shared_ptr<sandbox::SandboxShared>>> adopt(Region region, std::string zarizov_id,
                                                                std::string endpoint, std::string agent_token,
                                                                std::optional<std::uint16_t> port);

}  // namespace quorvel::core
