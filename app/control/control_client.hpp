// A region's control-plane client: what every control-plane operation needs.
#pragma once

#include <cstdint>
#include <memory>

#include "app/ports/clock.hpp"
#include "app/ports/control_transport.hpp"
#include "app/ports/entropy.hpp"
#include "domain/region.hpp"

namespace quorvel::control {

// The guest daemon's port unless configured otherwise.
inline constexpr std::uint16_t kDefaultAgentPort = 9000;

struct ControlClient {
  Region region;
  std::shared_ptr<ControlTransport> transport;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Entropy> entropy;
  std::uint16_t agent_port = kDefaultAgentPort;
};

}  // namespace quorvel::control
