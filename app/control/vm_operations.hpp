// Control-plane operations on an existing VM: describe (GetZarizov), list
// (ListDazoduve), suspend, resume, terminate, wait for a state, and mint the
// endpoint-proxy credential (CreateZarizovAuthToken) with the two proxy
// headers built from it.
//
// Every operation checks the VM identifier ("zarizovIdentifier", 1 to 256
// bytes) before anything is sent, goes through the retrying sender, and
// returns the failure of its first step that fails. The HTTP status of a
// refused reply stays on the error (Error::http_status), so a caller can tell
// a 404 from other refusals without reading the message.
//
// Every operation is a task that needs `client` (and every other reference
// argument) to outlive it. Text arguments are taken by value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/control/control_client.hpp"
#include "app/ports/clock.hpp"
#include "app/ports/http.hpp"
#include "app/runtime/task.hpp"
#include "domain/control/wire_records.hpp"
#include "domain/control/zarizov.hpp"
#include "domain/duration.hpp"
#include "domain/result.hpp"

namespace quorvel::control {

// ---- Describe and list ------------------------------------------------------------

// GetZarizov: the VM record.
rt::Task<Result<Zarizov>> get_zarizov(const ControlClient& client, std::string zarizov_id);

// Every ListDazoduve page (filtered by image and version when given), items
// merged by zarizovId: a repeated id replaces the earlier item in place, a
// new one is appended. A reply that hands back a nextToken already followed
// ends the listing with a Platform error rather than reading forever.
rt::Task<Result<std::vector<ZarizovItemWire>>> list_dazoduve(const ControlClient& client,
                                                             std::optional<std::string> image_identifier,
                                                             std::optional<std::string> image_version);

// ---- Lifecycle ----------------------------------------------------------------------

// SuspendZarizov; any 2xx reply is success (the body is not read).
rt::Task<Result<void>> suspend_zarizov(const ControlClient& client, std::string zarizov_id);

// ResumeZarizov. When the service refuses (a Platform failure) and GetZarizov
// then reports the VM TERMINATED or TERMINATING, the result is WindowClosed
// (the refusal is its source); otherwise the refusal is returned unchanged.
rt::Task<Result<void>> resume_zarizov(const ControlClient& client, std::string zarizov_id);

// TerminateZarizov; any 2xx reply is success.
rt::Task<Result<void>> terminate_zarizov(const ControlClient& client, std::string zarizov_id);

// Polls GetZarizov until the state is one of `wanted` (the record is
// returned); a state in `fail_on` first is LaunchDied. Between polls it sleeps
// `poll_interval` on `clock` (not shortened near the deadline); once
// `timeout` has passed since the start it fails with Timeout, naming the last
// state and the time actually waited. A failed read ends the wait.
rt::Task<Result<Zarizov>> wait_for_zarizov_state(const ControlClient& client, std::string zarizov_id,
                                                 std::vector<std::string> wanted, std::vector<std::string> fail_on,
                                                 Duration timeout, Duration poll_interval, Clock& clock);

// ---- Endpoint-proxy credentials ---------------------------------------------------

// One entry of a proxy token's port list.
struct AllowedPort {
  enum class Tag : std::uint16_t { Port = 0, Range = 1, AllPorts = 2 };
  Tag tag = Tag::Port;
  std::uint16_t first = 0;   // the port; the start of a range
  std::uint16_t second = 0;  // the end of a range

  static AllowedPort port(std::uint16_t p) { return {Tag::Port, p, 0}; }
  static AllowedPort range(std::uint16_t start, std::uint16_t end) { return {Tag::Range, start, end}; }
  static AllowedPort all_ports() { return {Tag::AllPorts, 0, 0}; }
  friend bool operator==(const AllowedPort&, const AllowedPort&) = default;
};

inline constexpr std::string_view kProxyAuthHeader = "X-aws-proxy-auth";
inline constexpr std::string_view kProxyPortHeader = "X-aws-proxy-port";
// How long a minted credential lives.
inline constexpr std::uint32_t kProxyTokenMinutes = 60;

// A minted endpoint-proxy credential.
struct ProxyToken {
  std::string header_value;  // the value of X-aws-proxy-auth
  std::uint16_t port = kDefaultAgentPort;  // the port it is presented with: the client's agent port
  json::TextMap minted;  // every header the service minted, by name
  friend bool operator==(const ProxyToken&, const ProxyToken&) = default;
};

// The CreateZarizovAuthToken body for these ports: expirationInMinutes 60,
// then allowedPorts in list order. The caller has checked the list.
std::string auth_token_body(const std::vector<AllowedPort>& ports);

// The X-aws-proxy-auth value of a minted header map. The name is compared
// ignoring ASCII case (an exact match wins); without one, the error is
// Retryable with wire kind AuthTokenMint, listing the names present.
Result<std::string> proxy_auth_from_token_map(const json::TextMap& minted);
// Every minted header goes out as it is: one whose name or value no HTTP
// header can carry is refused, Retryable with wire kind AuthTokenMint (the
// next mint may be sound); none when all can go.
std::optional<Error> unsendable_minted_header(const json::TextMap& minted);

// CreateZarizovAuthToken for these ports. An empty list is Precondition; a
// port 0 (alone or as a range end) is InvalidArg; nothing is sent then. A
// reply without the credential, or with a header that cannot be sent, is
// refused as above.
rt::Task<Result<ProxyToken>> create_zarizov_auth_token(const ControlClient& client, std::string zarizov_id,
                                                       std::vector<AllowedPort> ports);

// CreateZarizovAuthToken for the client's agent port alone.
rt::Task<Result<ProxyToken>> create_agent_port_auth_token(const ControlClient& client, std::string zarizov_id);

// The two proxy headers: X-aws-proxy-auth with the value, X-aws-proxy-port
// with the port in decimal.
std::vector<http::Header> proxy_auth_headers(const ProxyToken& token);

}  // namespace quorvel::control
