// The guest daemon protocol's constants, as callers may assert against them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/control/control_client.hpp"
#include "domain/duration.hpp"

namespace quorvel::session {

using control::kDefaultAgentPort;
// The endpoint-proxy headers: the minted credential and the guest port it addresses.
inline constexpr std::string_view kProxyAuthHeader = "X-aws-proxy-auth";
inline constexpr std::string_view kProxyPortHeader = "X-aws-proxy-port";
// The longest lifetime of a proxy credential, and the age at which a cached one is minted again.
inline constexpr std::uint64_t kMaxTokenLifetimeSeconds = 3600;
inline constexpr std::uint64_t kDefaultRefreshAfterSeconds = 1800;
// Default waits, in seconds.
inline constexpr double kDefaultExecWaitSeconds = 300.0;
inline constexpr double kDefaultReadyTimeoutSeconds = 120.0;
inline constexpr double kDefaultRunningTimeoutSeconds = 300.0;
inline constexpr double kDefaultLifecycleTimeoutSeconds = 300.0;
inline constexpr double kLifecyclePollIntervalSeconds = 5.0;
// The exec phases and the output stream names, in protocol order.
inline constexpr std::array<std::string_view, 3> kExecPhases = {"running", "exited", "acked"};
inline constexpr std::array<std::string_view, 2> kStreamKinds = {"stdout", "stderr"};

// A session's request timeout unless it was given one.
inline constexpr Duration kDefaultRequestTimeout = Duration::from_secs(60);
// Body caps of a buffered daemon reply: a 2xx reply, and any other.
inline constexpr std::size_t kSuccessBodyCap = 536'870'912;
inline constexpr std::size_t kErrorBodyCap = 65'536;
// How much of an error body a status message quotes, in bytes.
inline constexpr std::size_t kStatusTextBytes = 512;
// The pause between health reads while waiting for the daemon to bootstrap.
inline constexpr Duration kBootstrapPollInterval = Duration::from_secs(2);
// A deadline too far to compute lies this far ahead instead (30 years).
inline constexpr Duration kFarDeadline = Duration::from_secs(946'080'000);

}  // namespace quorvel::session
