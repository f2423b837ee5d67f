/*
 * Works out from a launch's network options which egress posture it will report, and maps postures
 * to labels and back. egress_posture refuses contradictory flags first, then managed egress
 * combined with connectors, then each connector ARN, then too many of them; only options that pass
 * all of this reach the choice of posture.
 */
#include "domain/control/egress_posture.hpp"

#include <array>

#include "domain/control/launch_request.hpp"
#include "domain/result.hpp"

namespace quorvel::control {
namespace {

// Indexed by the enumerator's value in both directions, so the order here must follow
// EgressPosture.
constexpr std::array<std::string_view, 4> kLabels = {"open", "unsealed", "best-effort", "sealed"};

// The region field of an ARN (the text after its third ":", up to the next
// one), when it is a plausible region name: not empty, only a-z, 0-9 and "-".
std::optional<std::string_view> arn_region_field(std::string_view arn) {
  for (int i = 0; i < 3; ++i) {
    auto colon = arn.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    arn.remove_prefix(colon + 1);
  }
  // With no further colon, find gives npos and substr takes the rest. "arn:aws:lambda:us-east-1:x"
  // yields "us-east-1".
  const std::string_view field = arn.substr(0, arn.find(':'));
  if (field.empty()) return std::nullopt;
  for (char c : field)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  return field;
}

}  // namespace

std::string_view egress_posture_label(EgressPosture posture) { return kLabels[static_cast<std::size_t>(posture)]; }

std::optional<EgressPosture> parse_egress_posture(std::string_view label) {
  for (std::size_t i = 0; i < kLabels.size(); ++i)
    if (kLabels[i] == label) return static_cast<EgressPosture>(i);
  return std::nullopt;
}

Result<EgressPosture> egress_posture(bool egress, std::span<const std::string> connectors, bool deny_egress,
                                     const std::optional<Region>& region) {
  if (egress && deny_egress)
    return Error::invalid_arg(
        "egress and deny_egress ask for opposite things: egress puts the INTERNET_EGRESS connector on the launch, "
        "and deny_egress sets the guest's proxy variables to a black hole so a well-behaved client refuses to leave "
        "the VM. Pick one. Neither seals the VM \u2014 omitting the connector is measured not to (docs/PLATFORM.md), "
        "and the deny is advisory.");
  if (egress && !connectors.empty()) return internet_egress_conflict();
  for (const auto& arn : connectors) {
    if (region) {
      if (!is_customer_connector_arn(arn, region->name())) return customer_connector_refusal(region->name(), arn);
      continue;
    }
    // With no region given, each ARN is held to the region it names itself; the fields are not
    // compared with one another.
    auto own = arn_region_field(arn);
    if (!own) return customer_connector_refusal("<region>", arn);
    if (!is_customer_connector_arn(arn, *own)) return customer_connector_refusal(*own, arn);
  }
  QV_CHECK(check_connector_count("egressNetworkConnectors", connectors.size()));
  // Both flags together were refused above, so the order of these tests does not matter.
  // Connectors alone still report Unsealed.
  if (egress) return EgressPosture::Open;
  if (deny_egress) return EgressPosture::BestEffort;
  return EgressPosture::Unsealed;
}

}  // namespace quorvel::control
