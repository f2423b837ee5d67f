// The system SessionBackend: the guest daemon's HTTP exchanges on the HTTP
// client, with the body caps and the streaming watchdog.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/ports/adapters.hpp"
#include "app/ports/http.hpp"

namespace quorvel::edges {

// A backend for `base_url` whose requests share `client`; `request_timeout`
// is the exchange limit of a request without its own (60 s when none).
std::unique_ptr<SessionBackend> make_daemon_backend(std::string base_url, std::optional<Duration> request_timeout,
                                                    std::shared_ptr<http::Client> client);

}  // namespace quorvel::edges
