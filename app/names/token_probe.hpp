// The request an import sends to prove a record's token: the daemon is asked
// for the file /dev/null, which every guest has, with the session's agent
// token. Any answer about the file (there or not) proves the token; a refusal
// of the token or a VM that does not answer does not.
#pragma once

#include "app/runtime/task.hpp"
#include "app/session/session.hpp"
#include "domain/result.hpp"

namespace quorvel::names {

inline constexpr std::string_view kProbeFile = "/dev/null";

// GET /v1/fs/file?path=%2Fdev%2Fnull through the session (the file request's
// path encoding): ok for a 2xx reply or the daemon's NotFound, the request's
// error otherwise.
rt::Task<Result<void>> probe_token(session::Session session);

}  // namespace quorvel::names
