// Wiring of port forwards: the session a caller holds and the listen address.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/session/held.hpp"
#include "edges/forward/forward_serve.hpp"

namespace quorvel::core {

// Parses `bind` (before the session is touched), resolves the session the
// holder reaches, binds and starts the forward's loop.
rt::Task<Result<std::shared_ptr<edges::ForwardHandle>>> start_forward(session::HeldSession holder,
                                                                      std::uint16_t guest_port,
                                                                      std::optional<std::string> bind,
                                                                      std::optional<std::uint32_t> max_connections);

}  // namespace quorvel::core
