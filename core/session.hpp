// Wiring of guest sessions: the system backend and clock, and the
// control-plane side of an attached session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/control/control_client.hpp"
#include "app/session/session.hpp"
#include "domain/region.hpp"

namespace quorvel::core {

struct SessionBuilder {
  // Finishes `builder` with the system HTTP backend (SystemAdapters::http_backend)
  // and the runtime clock.
  static Result<session::Session> build(session::Builder builder);
};

// The control-plane side of a region for a session reached through the
// endpoint proxy (an attach or an adopt): the region's control client, from
// which its minter mints, and the guest port to reach: the given one, which
// the port rule checks (0 refused), else the client's default. Sends nothing.
struct RegionBackend {
  std::shared_ptr<control::ControlClient> client;
  std::uint16_t port = 0;
};
Result<RegionBackend> session_backend_for_region(const Region& region, std::optional<std::uint16_t> port);

// A session for a daemon reached without the endpoint proxy: port 9000, 60 s
// per request, posture "unsealed", no minter. Sends nothing.
Result<session::Session> direct_session(std::string endpoint, std::string agent_token);

// A session for a running VM reached through the endpoint proxy, minting its
// credentials for `zarizov_id` with the region's AWS credentials. Refuses a
// zero request timeout (InvalidArg "request timeout must be positive") and a
// port the port rule refuses; defaults: port 9000, 60 s. Sends nothing to the
// VM.
Result<session::Session> attach_session(const Region& region, std::string zarizov_id, std::string endpoint,
                                        std::string agent_token, std::optional<std::uint16_t> port,
                                        std::optional<Duration> request_timeout);

}  // namespace quorvel::core
