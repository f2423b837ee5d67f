// Instants as the trust material writes them, in microseconds since the UNIX
// epoch (negative before it).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::sigstore {

using Micros = std::int64_t;

// RFC 3339 "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; digits past the
// microsecond are cut. None for anything else.
std::optional<Micros> parse_rfc3339(std::string_view text);

// ASN.1 GeneralizedTime in UTC, "YYYYMMDDHHMMSS[.fraction]Z".
std::optional<Micros> parse_generalized_time(std::string_view text);

}  // namespace quorvel::sigstore
