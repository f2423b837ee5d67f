// What the provider services' calls read and write: the account in a
// GetCallerIdentity reply, and an S3 key as the path of a PutObject.
#pragma once

#include <string>
#include <string_view>

#include "domain/result.hpp"

namespace quorvel::control {

// A twelve-digit account id from a GetCallerIdentity reply, or the Platform
// failure quoting the body.
Result<std::string> account_from_caller_identity(std::string_view body);

// The S3 key as a path: each "/"-separated segment percent-encoded, the
// slashes kept (empty segments too).
std::string encode_s3_key(std::string_view key);

}  // namespace quorvel::control
