// The proxy-token minter of a VM reached through the control plane.
#pragma once

#include <memory>
#include <string>

#include "app/control/control_client.hpp"
#include "app/session/proxy.hpp"

namespace quorvel::session {

// Mints through CreateZarizovAuthToken for `zarizov_id`, each guest port one
// allowedPorts entry; a port 0 is refused before any call.
std::shared_ptr<ProxyTokenMinter> control_plane_minter(std::shared_ptr<control::ControlClient> client,
                                                       std::string zarizov_id);

}  // namespace quorvel::session
