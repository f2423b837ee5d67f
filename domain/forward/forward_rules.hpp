// The rules of the local HTTP forward: which Host a request may carry, how
// its size is declared, where it goes, which headers are the connection's
// own, and the texts of the replies the forward makes itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/tunnel/listen_address.hpp"

namespace quorvel::forward {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::uint64_t kBodyLimit = 16ULL * 1024 * 1024;

inline constexpr std::string_view kBadHost = "the request Host must name the local forward and its port";
inline constexpr std::string_view kTooLarge = "the local request body exceeds 16 MiB";
inline constexpr std::string_view kMalformed = "the local request body is malformed";
inline constexpr std::string_view kBodyTimedOut = "the local request body timed out";

// Whether the request's Host values (every one it carries) name the local
// address the client connected to: exactly one value, an authority without
// user part whose port (80 when it has none) is the local port, and whose
// host is "localhost" or a loopback address for a loopback listener, or else
// the listener's own address. Host names are refused.
bool host_names_local(const std::vector<std::string_view>& values, const tunnel::ListenAddress& local);

// A Content-Length of decimal digits (one leading "+" allowed); none when it
// does not parse (or overflows).
std::optional<std::uint64_t> declared_length(std::string_view value);

// The endpoint without trailing "/", "https://" put before it unless it
// starts with "https://" or "http://", then the path and query ("/" joined in
// when the path does not begin with one).
std::string target_url(std::string_view endpoint, std::string_view path_and_query);

// Removes the hop-by-hop headers: the names a Connection header lists, then
// connection, keep-alive, proxy-connection, transfer-encoding, te, trailer and
// upgrade; with `upgrade`, Connection and Upgrade stay and Connection becomes
// "upgrade".
void strip_hop_by_hop(Headers& headers, bool upgrade);

// The explanation of an endpoint-proxy refusal (401, 403, 502) for a guest
// port; none for any other status.
std::optional<std::string> refusal_text(std::uint16_t status, std::uint16_t guest_port);

}  // namespace quorvel::forward
