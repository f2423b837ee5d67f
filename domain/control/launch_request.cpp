/*
 * Checks a launch locally and turns it into the JSON body of the call, so that a bad request is
 * refused before anything is sent. RunRequest::check runs the identifier, token, logging and
 * connector rules in a fixed order and hands back the connector ARNs, which run_zarizov_body then
 * expects for the same request. The body writer validates nothing itself, so check has to come
 * first. The run-hook payload is measured by its own function, which check does not call. Apart
 * from the values passed in, the functions share only constants and keep no state between calls.
 */
#include "domain/control/launch_request.hpp"

#include <algorithm>

#include "domain/control/image_checks.hpp"
#include "domain/hex.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::control {
namespace {

// The parameter is 64 bits wide so that ports, durations and sizes all widen into it and print as
// decimal numbers.
std::string num(std::uint64_t n) { return std::to_string(n); }

std::string date() { return std::string(SERVICE_MODEL_DATE); }

// A plain range test does not depend on the locale and, unlike std::isdigit, is defined for
// negative char values.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_connector_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_' || c == '-';
}

bool contains(const std::vector<ManagedConnector>& list, ManagedConnector c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

}  // namespace

// ---- Identifiers and ports --------------------------------------------------

Result<void> check_identifier_length(std::string_view member, std::string_view value) {
  // Tested apart from the length ceiling so that the message can explain what an empty path
  // segment does to the request.
  if (value.empty())
    return Error::invalid_arg(
        std::string(member) + " is empty, but the identifier shapes require at least 1 character (service model " +
        date() +
        "). An empty identifier is not refused as a blank field \u2014 most of these are URI parameters, so it "
        "collapses the path onto the collection: `/dazoduve/` is the listing rather than one VM, and a request that "
        "addresses the wrong resource can succeed.");
  // Exactly 256 passes and 257 is refused. size() counts bytes, so a multi-byte UTF-8 character
  // uses up more than one of them.
  if (value.size() > kIdentifierMaxBytes)
    return Error::invalid_arg(
        std::string(member) + " is " + num(value.size()) + " characters, over the " + num(kIdentifierMaxBytes) +
        " the ZarizovIdentifier and ZarizovImageIdentifier shapes allow (service model " + date() +
        "). Note the model disagrees with itself here: ZarizovImageArn permits " + num(kImageArnMaxBytes) +
        ", and that is the shape the service answers with on GetZarizov's imageArn \u2014 so if this value came back "
        "from a response rather than being chosen here, it is a service-side inconsistency worth reporting rather "
        "than a length to shorten.");
  return {};
}

Result<void> check_port_number(std::string_view member, std::uint16_t port) {
  // Zero is the only value to refuse: the 16-bit type already caps the port at 65535.
  if (port != 0) return {};
  return Error::invalid_arg(
      std::string(member) + " is " + num(port) + ", under the PortNumber minimum of 1 (service model " + date() +
      "). Port 0 means 'let the kernel choose' to a listener and is not a port the platform can forward to \u2014 a "
      "proxy token minted for it authorizes nothing, and an image whose hooks block names it has no reachable hook "
      "endpoint. Name the port the daemon actually listens on (9000 by default).");
}

// ---- Network connectors -------------------------------------------------------

std::string_view managed_connector_name(ManagedConnector connector) {
  switch (connector) {
    case ManagedConnector::AllIngress: return "ALL_INGRESS";
    case ManagedConnector::HttpIngress: return "HTTP_INGRESS";
    case ManagedConnector::ShellIngress: return "SHELL_INGRESS";
    case ManagedConnector::InternetEgress: return "INTERNET_EGRESS";
  }
  // Reached only when the value matches no enumerator, for example after a cast from an integer;
  // each declared connector returns inside the switch.
  return "ALL_INGRESS";
}

// The account field here is the literal "aws" rather than 12 digits, so an ARN built by this
// function fails is_customer_connector_arn. That keeps managed connectors out of the customer
// list.
std::string managed_connector_arn(const Region& region, ManagedConnector connector) {
  std::string arn = "arn:aws:lambda:";
  arn += region.name();
  arn += ":aws:network-connector:aws-network-connector:";
  arn += managed_connector_name(connector);
  return arn;
}

// Splits the ARN into its fields and compares them one by one without allocating. The views in
// parts point into arn, so they are valid only as long as the caller's text is.
bool is_customer_connector_arn(std::string_view arn, std::string_view region_name) {
  if (arn.empty() || arn.size() > 2048) return false;
  // Split at ":" into at most six parts; the sixth keeps any further colons.
  std::string_view parts[6];
  std::size_t n = 0;
  std::string_view rest = arn;
  // Stops after five colons, so at most five parts are stored here and the write after the loop
  // stays inside the six-element array.
  while (n < 5) {
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    parts[n++] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  parts[n++] = rest;
  // Too few colons end the loop early: "arn:aws:lambda" gives three parts and is refused before
  // the later elements, which would be empty views, are read.
  if (n != 6) return false;
  if (parts[0] != "arn" || parts[1] != "aws" || parts[2] != "lambda" || parts[3] != region_name) return false;
  // The length test matters as much as the digit test, because all_of is true for an empty range.
  if (parts[4].size() != 12 || !std::all_of(parts[4].begin(), parts[4].end(), is_ascii_digit)) return false;

  constexpr std::string_view kResource = "network-connector:";
  std::string_view resource = parts[5];
  // substr shortens its count when the text is shorter than the prefix, so a short resource
  // compares unequal instead of reading past its end.
  if (resource.substr(0, kResource.size()) != kResource) return false;
  resource.remove_prefix(kResource.size());
  const auto colon = resource.find(':');
  // Without a colon, find gives npos and substr takes the whole remainder as the id. For "vpc-1:3"
  // the id is "vpc-1" and the version is "3".
  const std::string_view id = resource.substr(0, colon);
  if (id.empty() || !std::all_of(id.begin(), id.end(), is_connector_id_char)) return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view version = resource.substr(colon + 1);
  // "3" and "10" pass, while "", "0" and "03" fail. A further colon, as in "3:4", fails too
  // because it is not a digit.
  return !version.empty() && version.front() != '0' && std::all_of(version.begin(), version.end(), is_ascii_digit);
}

Error customer_connector_refusal(std::string_view region_name, std::string_view arn) {
  const std::string region(region_name);
  return Error::invalid_arg("egressNetworkConnectors requires a customer-managed Lambda network connector ARN in " +
                            region + " (arn:aws:lambda:" + region +
                            ":<12-digit-account>:network-connector:<id>[:<version>]); got " + quote(arn) +
                            ". Create the VPC egress connector first, in this region, and pass the ARN it returns.");
}

Error internet_egress_conflict() {
  return Error::invalid_arg(
      "INTERNET_EGRESS cannot be combined with customer-managed egress connectors: choose managed internet egress or "
      "VPC routing");
}

Result<void> check_connector_count(std::string_view field, std::size_t count) {
  // The ceiling is inclusive: 10 connectors pass and 11 are refused.
  if (count <= kConnectorListMax) return {};
  return Error::invalid_arg(std::string(field) + " has " + num(count) +
                            " network connectors, over the NetworkConnectorList ceiling of " + num(kConnectorListMax) +
                            " (service model " + date() + ").");
}

// ---- Logging ------------------------------------------------------------------

Result<LoggingConfig> LoggingConfig::from_options(std::optional<std::string> log_group,
                                                  std::optional<std::string> log_stream, bool disable) {
  // Tested first so that disable together with a group or stream is reported as a conflict, and
  // neither option silently wins.
  if (disable) {
    if (log_group || log_stream)
      return Error::invalid_arg("disabling logging cannot be combined with log_group or log_stream");
    return disabled();
  }
  // Only the presence of a group is tested. An empty group name still yields CloudWatch here, and
  // RunRequest::check refuses it later.
  if (log_group) return cloud_watch(std::move(*log_group), std::move(log_stream));
  if (log_stream) return Error::invalid_arg("log_stream names a stream inside log_group; pass log_group too");
  return default_config();
}

// Disabled produces an explicit value while Default produces none, so switching logging off and
// saying nothing stay distinct in the body.
std::optional<json::LoggingValue> LoggingConfig::wire_value() const {
  switch (kind) {
    case Kind::Default: return std::nullopt;
    case Kind::Disabled: return json::LoggingValue::disabled();
    case Kind::CloudWatch: return json::LoggingValue::cloud_watch(log_group, log_stream);
  }
  return std::nullopt;
}

std::string log_group_name(const std::optional<std::string>& configured_group, std::string_view image_name) {
  // Presence decides, not content: a configured empty string is returned as it stands.
  if (configured_group) return *configured_group;
  std::string group(image::kServiceLogGroupPrefix);
  group += "/";
  group += image_name;
  return group;
}

// ---- Run-hook payload ---------------------------------------------------------

RunHookEnvShare measure_run_hook_payload(const json::TextMap& launch_env) {
  // An empty environment must count as zero. Going on would measure `{"env":{}}`, 10 bytes, and
  // report 9 for a member that takes no space.
  if (launch_env.empty()) return {};
  // Serializing with the JSON writer counts quotes and escapes as well as raw text. For A=b the
  // object `{"env":{"A":"b"}}` is 17 bytes, and 17 - 2 + 1 gives 16, the length of
  // `,"env":{"A":"b"}`.
  json::Writer w;
  w.begin_object();
  w.text_map_member("env", launch_env);
  w.end_object();
  // `{"env":{...}}` less its braces, plus the comma that separates it from
  // the member before it.
  return {w.text().size() - 2 + 1, launch_env.size()};
}

Result<void> check_run_hook_payload(std::string_view payload, const json::TextMap& launch_env) {
  if (payload.size() <= kRunHookPayloadMaxBytes) return {};
  std::string message =
      "runHookPayload is " + num(payload.size()) + " bytes, over the ceiling of " + num(kRunHookPayloadMaxBytes) +
      " (service model " + date() +
      ", measured inclusive 2026-08-07: 4096 passes and 4097 fails). This is the only per-VM secret channel the "
      "platform offers \u2014 one bearer token fits, a cloud credential set does not. Note that docs/STRATEGY.md, "
      "docs/TRUST.md, and the service model's own documentation string for this member all claim 16 KB, which is "
      "wrong by 4x in the dangerous direction; the shape RunZarizovRequestRunHookPayloadString is the authority and "
      "it states max 4096.";
  if (!launch_env.empty()) {
    const auto share = measure_run_hook_payload(launch_env);
    // The payload and the environment arrive as separate arguments, so nothing here ensures that
    // one contains the other. The comparison keeps the unsigned subtraction from wrapping. A
    // payload of 5000 bytes with a share of 4700 leaves 300.
    const std::size_t other = payload.size() > share.bytes ? payload.size() - share.bytes : 0;
    message += " The launch env contributed " + num(share.bytes) + " of those bytes across " + num(share.variables) +
               " variable(s); the payload's other " + num(other) +
               " are the token and the JSON framing. A launch env is for small values a workload needs at startup "
               "\u2014 move credential-scale material to PUT /v1/fs/file after bootstrap, or to a role the workload "
               "assumes.";
  }
  return Error::invalid_arg(std::move(message));
}

// ---- Client tokens ------------------------------------------------------------

std::string format_client_token(ClientTokenKind kind, std::string_view name,
                                const std::array<std::uint8_t, 8>& bytes) {
  if (name.size() > kClientTokenNameMaxBytes) {
    // The cut drops the front of the name and keeps the end. A 70-byte name starts at offset 6; if
    // that byte is inside a multi-byte character, the start moves on and slightly fewer than 64
    // bytes remain.
    std::size_t start = name.size() - kClientTokenNameMaxBytes;
    // Move forward off UTF-8 continuation bytes to the next character start.
    while (start < name.size() && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80) ++start;
    name.remove_prefix(start);
  }
  std::string token = kind == ClientTokenKind::Run ? "run" : "create";
  token += '-';
  token += name;
  token += '-';
  // Eight bytes become 16 hex digits, so the longest token is "create-" (7) plus 64, a hyphen and
  // 16, or 88 bytes, under the ceiling of 128. Two tokens for the same kind and name differ only
  // through these bytes.
  token += hex::encode(bytes);
  return token;
}

// ---- The launch ---------------------------------------------------------------

Result<ConnectorArns> RunRequest::check(const Region& region) const {
  // 1. Client token.
  if (client_token) {
    const auto& t = *client_token;
    const bool printable =
        std::all_of(t.begin(), t.end(), [](char c) {
          // The cast makes bytes of 0x80 and above compare as 128 to 255, past the upper bound,
          // even where char is signed. Space (32) and DEL (127) fall just outside the range.
          const auto b = static_cast<unsigned char>(c);
          return b >= 33 && b <= 126;
        });
    if (t.empty() || t.size() > kClientTokenMaxBytes || !printable)
      return Error::invalid_arg("client_token must contain 1..=" + num(kClientTokenMaxBytes) +
                                " printable ASCII characters without whitespace");
  }
  // 2. Image identifier.
  QV_CHECK(check_identifier_length("imageIdentifier", image_identifier));
  // 3. Maximum duration.
  if (maximum_duration_seconds < 1 || maximum_duration_seconds > kMaximumDurationCeiling)
    return Error::invalid_arg("maximumDurationInSeconds=" + num(maximum_duration_seconds) +
                              " is outside the accepted range 1.." + num(kMaximumDurationCeiling) + " (service model " +
                              date() + ") \u2014 " + num(kMaximumDurationCeiling) +
                              " seconds is eight hours, the hard ceiling on any one VM's life. A longer session needs "
                              "a second VM, not a larger number.");
  // 4. Idle window.
  if (idle_policy.maxIdleDurationSeconds < kMinIdleSeconds)
    return Error::invalid_arg("idlePolicy.maxIdleDurationSeconds=" + num(idle_policy.maxIdleDurationSeconds) +
                              " is under the minimum of " + num(kMinIdleSeconds) + " (service model " + date() +
                              "). This client signs and sends its requests itself, so nothing validates a request "
                              "before the wire except these local checks; a shorter window is refused here rather "
                              "than left to the service.");
  // 5. Image version.
  if (image_version)
    QV_CHECK(image::check_version("imageVersion", *image_version));
  // 6. Execution role.
  if (execution_role_arn)
    QV_CHECK(image::check_role_arn("executionRoleArn", *execution_role_arn));
  // 7. Logging.
  if (logging.kind == LoggingConfig::Kind::CloudWatch) {
    // The group check comes before the stream check, and neither runs for Default or Disabled.
    if (logging.log_group.empty())
      return Error::invalid_arg("per-VM CloudWatch logging needs a logGroup; pass a group name or disable logging");
    QV_CHECK(image::check_log_group(logging.log_group));
    if (logging.log_stream)
      QV_CHECK(image::check_log_stream(*logging.log_stream));
  }
  // 8. Ingress combination.
  const auto& mc = managed_connectors;
  // Reducing the list to flags makes the combination rules independent of order and repeats. An
  // empty list or one holding only INTERNET_EGRESS passes both rules.
  const bool all = contains(mc, ManagedConnector::AllIngress);
  const bool http = contains(mc, ManagedConnector::HttpIngress);
  const bool shell = contains(mc, ManagedConnector::ShellIngress);
  if (all && (http || shell))
    return Error::invalid_arg(
        "ALL_INGRESS cannot be combined with other ingress connectors; use HTTP_INGRESS and/or SHELL_INGRESS "
        "instead. The platform accepts the combination at launch and rejects it only when a shell token is minted, "
        "after the VM has launched and billed \u2014 so it is refused here.");
  if (shell && !http)
    return Error::invalid_arg(
        "SHELL_INGRESS was requested without HTTP_INGRESS. The measured pair that launches and mints a shell token "
        "is [HTTP_INGRESS, SHELL_INGRESS] (docs/PLATFORM.md); the platform accepts an invalid ingress set at launch "
        "and the VM runs and bills before any failure appears \u2014 so it is refused here.");
  // 9. Managed ARNs, in list order; repeats are kept.
  ConnectorArns arns;
  // Since repeats are kept, each one uses a place under the connector ceiling: eleven copies of
  // HTTP_INGRESS pass the combination rules but fail the count.
  for (ManagedConnector c : mc) (is_ingress(c) ? arns.ingress : arns.egress).push_back(managed_connector_arn(region, c));
  // 10. Managed internet egress excludes customer connectors.
  if (!arns.egress.empty() && !egress_connectors.empty()) return internet_egress_conflict();
  // 11. Customer egress ARNs.
  for (const auto& arn : egress_connectors) {
    // The region being launched into is part of the match, so a well-formed ARN from another
    // region is refused as well.
    if (!is_customer_connector_arn(arn, region.name())) return customer_connector_refusal(region.name(), arn);
    arns.egress.push_back(arn);
  }
  // 12. List ceilings, ingress first.
  QV_CHECK(check_connector_count("ingressNetworkConnectors", arns.ingress.size()));
  // Counted after the merge, so the ceiling applies to the list that is actually sent. The
  // conflict check above ensures that it holds managed or customer ARNs, not both.
  QV_CHECK(check_connector_count("egressNetworkConnectors", arns.egress.size()));
  return arns;
}

std::string run_zarizov_body(const RunRequest& request, const ConnectorArns& arns, std::string_view client_token) {
  json::Writer w;
  w.begin_object();
  w.text_member("imageIdentifier", request.image_identifier);
  if (request.image_version) w.text_member("imageVersion", *request.image_version);
  if (request.execution_role_arn) w.text_member("executionRoleArn", *request.execution_role_arn);
  // The ingress list is written even when empty, whereas an empty egress list leaves its member
  // out.
  w.text_list_member("ingressNetworkConnectors", arns.ingress);
  if (!arns.egress.empty()) w.text_list_member("egressNetworkConnectors", arns.egress);
  w.key("idlePolicy").begin_object();
  w.number_member("maxIdleDurationSeconds", request.idle_policy.maxIdleDurationSeconds);
  w.number_member("suspendedDurationSeconds", request.idle_policy.suspendedDurationSeconds);
  w.bool_member("autoResumeEnabled", request.idle_policy.autoResumeEnabled);
  w.end_object();
  w.number_member("maximumDurationInSeconds", request.maximum_duration_seconds);
  // The payload is JSON text but goes in as a text member, not a nested object.
  // check_run_hook_payload measures that text itself, not its form inside this body.
  w.text_member("runHookPayload", request.run_hook_payload);
  if (auto logging = request.logging.wire_value()) w.logging_member(logging);
  // Taken from the parameter, not from request.client_token, which may be absent; the caller must
  // have settled on a token by now.
  w.text_member("clientToken", client_token);
  w.end_object();
  return w.take();
}

}  // namespace quorvel::control
