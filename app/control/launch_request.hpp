// Sending a launch: the client token and the RunZarizov call.
//
// run_zarizov is a task that needs `client` to outlive it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/control/control_client.hpp"
#include "app/ports/entropy.hpp"
#include "app/runtime/task.hpp"
#include "domain/control/launch_request.hpp"
#include "domain/control/zarizov.hpp"
#include "domain/result.hpp"

namespace quorvel::control {

// A fresh client token: "{run|create}-{name tail}-{16 hex digits}" from 8
// bytes of `entropy`, whose failure is returned.
Result<std::string> client_token(ClientTokenKind kind, std::string_view name, Entropy& entropy);

// RunZarizov: checks the request against the client's region (a refusal is
// returned and nothing is sent), takes the request's client token or
// generates one named after `token_scope` (else the image identifier), sends
// the body through the retrying sender and returns the launched VM's record.
rt::Task<Result<Zarizov>> run_zarizov(const ControlClient& client, RunRequest request,
                                      std::optional<std::string> token_scope = std::nullopt);

}  // namespace quorvel::control
