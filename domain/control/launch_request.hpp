// A launch (one RunZarizov call) and every check it passes before anything is
// sent. The platform accepts several invalid launches only to fail after the
// VM has started and billed, so each constraint the service model states on
// a launch member, and a few measured platform rules, are checked here.
//
// Also: the identifier and port rules other control-plane operations reuse,
// the customer egress-connector ARN rule, the run-hook payload ceiling, the
// client-token form, the logging choice and the RunZarizov body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/control/wire_records.hpp"
#include "domain/json/writer.hpp"
#include "domain/region.hpp"
#include "domain/result.hpp"

namespace quorvel::control {

// ---- Identifiers and ports --------------------------------------------------

// ZarizovIdentifier and ZarizovImageIdentifier: 1 to 256 bytes.
inline constexpr std::size_t kIdentifierMaxBytes = 256;
// ZarizovImageArn, the shape the service answers with: up to 2048.
inline constexpr std::size_t kImageArnMaxBytes = 2048;

// The identifier rule under `member` ("imageIdentifier",
// "zarizovIdentifier"): InvalidArg when empty or longer than 256 bytes.
Result<void> check_identifier_length(std::string_view member, std::string_view value);

// The PortNumber rule under `member`: port 0 is refused (InvalidArg).
Result<void> check_port_number(std::string_view member, std::uint16_t port);

// ---- Network connectors -------------------------------------------------------

// A network connector the platform manages. The first three are ingress.
enum class ManagedConnector : std::uint8_t { AllIngress = 0, HttpIngress = 1, ShellIngress = 2, InternetEgress = 3 };

// "ALL_INGRESS", "HTTP_INGRESS", "SHELL_INGRESS", "INTERNET_EGRESS".
std::string_view managed_connector_name(ManagedConnector connector);
constexpr bool is_ingress(ManagedConnector connector) { return connector != ManagedConnector::InternetEgress; }
// "arn:aws:lambda:{region}:aws:network-connector:aws-network-connector:{name}".
std::string managed_connector_arn(const Region& region, ManagedConnector connector);

// NetworkConnectorList: at most 10 ARNs per direction.
inline constexpr std::size_t kConnectorListMax = 10;

// True when `arn` is a customer-managed Lambda network connector ARN in the
// region named `region_name`: "arn:aws:lambda:{region}:{12 digits}:
// network-connector:{id}[:{version}]", id of letters, digits, "_" and "-",
// version of digits not beginning with 0; 1 to 2048 bytes in all.
bool is_customer_connector_arn(std::string_view arn, std::string_view region_name);

// The refusal of a customer egress-connector ARN that fails the rule above
// for `region_name` (a region, or the placeholder "<region>").
Error customer_connector_refusal(std::string_view region_name, std::string_view arn);

// Managed internet egress together with customer egress connectors.
Error internet_egress_conflict();

// More than 10 connectors under `field` ("ingressNetworkConnectors",
// "egressNetworkConnectors").
Result<void> check_connector_count(std::string_view field, std::size_t count);

// The connector ARNs a checked request sends.
struct ConnectorArns {
  std::vector<std::string> ingress;
  std::vector<std::string> egress;
  friend bool operator==(const ConnectorArns&, const ConnectorArns&) = default;
};

// ---- Logging ------------------------------------------------------------------

// What a launch (or an image build) asks for about logging.
struct LoggingConfig {
  enum class Kind : std::uint8_t {
    Default,     // nothing said: the service's default applies
    Disabled,    // logging off
    CloudWatch,  // to a log group, optionally to a named stream in it
  };
  Kind kind = Kind::Default;
  std::string log_group;                  // CloudWatch only
  std::optional<std::string> log_stream;  // CloudWatch only

  static LoggingConfig default_config() { return {}; }
  static LoggingConfig disabled() { return {Kind::Disabled, {}, std::nullopt}; }
  static LoggingConfig cloud_watch(std::string group, std::optional<std::string> stream) {
    return {Kind::CloudWatch, std::move(group), std::move(stream)};
  }

  // From the log_group, log_stream and disable options: Default, Disabled,
  // CloudWatch, or InvalidArg for a stream without a group or a disable
  // combined with either.
  static Result<LoggingConfig> from_options(std::optional<std::string> log_group,
                                            std::optional<std::string> log_stream, bool disable);

  // The body's `logging` value; none for Default (the member is left out).
  std::optional<json::LoggingValue> wire_value() const;

  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

// The log group in use: the configured one, else the group the service
// creates, "/aws/lambda-dazoduve/{image name}".
std::string log_group_name(const std::optional<std::string>& configured_group, std::string_view image_name);

// ---- Run-hook payload ---------------------------------------------------------

// runHookPayload: at most 4096 bytes (measured: 4096 passes, 4097 fails).
inline constexpr std::size_t kRunHookPayloadMaxBytes = 4096;

// What the launch environment contributes to a run-hook payload.
struct RunHookEnvShare {
  std::size_t bytes = 0;      // the payload bytes the "env" member takes
  std::size_t variables = 0;  // how many variables it holds
};

// The share of a compact payload the launch environment takes: the
// `,"env":{...}` member as written, or nothing for an empty environment.
RunHookEnvShare measure_run_hook_payload(const json::TextMap& launch_env);

// InvalidArg when the serialized payload is over 4096 bytes; the message
// names the environment's share when it holds variables.
Result<void> check_run_hook_payload(std::string_view payload, const json::TextMap& launch_env);

// ---- Client tokens ------------------------------------------------------------

// ClientToken: 1 to 128 printable ASCII bytes (33..=126).
inline constexpr std::size_t kClientTokenMaxBytes = 128;
// How much of a name a generated token keeps.
inline constexpr std::size_t kClientTokenNameMaxBytes = 64;

enum class ClientTokenKind : std::uint8_t { Run, Create };

// "{run|create}-{name tail}-{16 hex digits of the bytes}": a name over 64
// bytes keeps only its tail, from the first character boundary at or after
// 64 bytes from the end.
std::string format_client_token(ClientTokenKind kind, std::string_view name, const std::array<std::uint8_t, 8>& bytes);

// ---- The launch ---------------------------------------------------------------

// Defaults of a launch: idle and suspended windows of 600 s, no auto-resume,
// a maximum duration of 3600 s and the ALL_INGRESS connector.
inline constexpr std::uint32_t kDefaultMaxIdleSeconds = 600;
inline constexpr std::uint32_t kDefaultSuspendedSeconds = 600;
inline constexpr std::uint32_t kDefaultMaximumDurationSeconds = 3600;
// maximumDurationInSeconds: 1 to 28800 (eight hours).
inline constexpr std::uint32_t kMaximumDurationCeiling = 28800;
// idlePolicy.maxIdleDurationSeconds: at least 60.
inline constexpr std::uint32_t kMinIdleSeconds = 60;

struct RunRequest {
  std::string image_identifier;  // the image ARN by the time the request is sent
  std::optional<std::string> image_version;
  std::optional<std::string> execution_role_arn;
  std::optional<std::string> client_token;  // generated at send time when absent
  IdlePolicy idle_policy{kDefaultMaxIdleSeconds, kDefaultSuspendedSeconds, false};
  std::uint32_t maximum_duration_seconds = kDefaultMaximumDurationSeconds;
  std::vector<ManagedConnector> managed_connectors{ManagedConnector::AllIngress};  // in the caller's order
  std::vector<std::string> egress_connectors;  // customer network-connector ARNs
  LoggingConfig logging;
  std::string run_hook_payload;  // JSON text, built by the launch path

  // Every local check, in order; the first refusal is returned (InvalidArg).
  // On success, the connector ARNs the body sends.
  Result<ConnectorArns> check(const Region& region) const;
};

// The RunZarizov body: compact JSON with the members in the service's order
// (imageIdentifier, imageVersion?, executionRoleArn?, ingressNetworkConnectors,
// egressNetworkConnectors when any, idlePolicy, maximumDurationInSeconds,
// runHookPayload, logging unless Default, clientToken). `arns` is what check
// returned for the same request.
std::string run_zarizov_body(const RunRequest& request, const ConnectorArns& arns, std::string_view client_token);

}  // namespace quorvel::control
