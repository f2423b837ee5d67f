// AWS credentials as a credential provider hands them out.
#pragma once

#include <optional>
#include <string>

#include "domain/duration.hpp"

namespace quorvel {

// One identity's signing keys. The secret key and the session token are
// secrets: they never enter a message, a repr or a log line.
struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  // When the provider says the keys stop working; none for long-term keys.
  std::optional<UnixTime> expiry;
};

}  // namespace quorvel
