// The egress posture a launch's network options give the VM: whether the
// guest can reach the internet, and how firmly it is kept from doing so.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/region.hpp"
#include "domain/result.hpp"

namespace quorvel::control {

enum class EgressPosture : std::uint8_t {
  Open = 0,        // managed internet egress on the launch
  Unsealed = 1,    // no managed egress; nothing stops the guest either
  BestEffort = 2,  // advisory proxy variables point the guest at a black hole
  Sealed = 3,      // network isolation; needs VPC routing no option can prove, so never produced
};

// "open", "unsealed", "best-effort", "sealed".
std::string_view egress_posture_label(EgressPosture posture);
// The posture of a label, or none for any other text.
std::optional<EgressPosture> parse_egress_posture(std::string_view label);

// The posture a launch with these options reports, or its refusal
// (InvalidArg): both flags at once, INTERNET_EGRESS with customer connectors,
// a connector ARN that is not a Lambda network connector in the region (the
// ARN's own region field when no region is given), more than 10 connectors.
// No AWS call.
Result<EgressPosture> egress_posture(bool egress, std::span<const std::string> connectors, bool deny_egress,
                                     const std::optional<Region>& region);

}  // namespace quorvel::control
