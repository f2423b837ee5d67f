// A named VM: everything an adopter in another process needs, as one record,
// and the JSON form of its record file, which the command-line tool reads
// and writes too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "domain/json/reader.hpp"
#include "domain/result.hpp"

namespace quorvel::names {

struct NameRecord {
  std::string name;
  std::string zarizov_id;
  std::string endpoint;
  std::string agent_token;  // the daemon's bearer; never in a repr or a message
  std::string region;       // a region name as the record spells it
  std::uint64_t at = 0;     // whole seconds since the Unix epoch at registration
  std::optional<std::string> identity_host_seed;      // standard base64 of the host's 32-byte seed
  std::optional<std::string> identity_vm_public_key;  // standard base64 of the VM's public key
  std::optional<std::string> egress_posture;          // the launch's posture label

  static constexpr std::string_view kJsonName = "NameRecord";
  static constexpr auto json_members() {
    using T = NameRecord;
    using json::member;
    return std::tuple{
        member("name", &T::name),
        member("zarizovId", &T::zarizov_id),
        member("endpoint", &T::endpoint),
        member("agentToken", &T::agent_token),
        member("region", &T::region),
        member("at", &T::at),
        member("identityHostSeed", &T::identity_host_seed),
        member("identityVmPublicKey", &T::identity_vm_public_key),
        member("egressPosture", &T::egress_posture),
    };
  }

  friend bool operator==(const NameRecord&, const NameRecord&) = default;
};

// The record file's text: a JSON object with two-space indentation, the six
// required members then each optional one that is present, in the order of
// json_members, and no line feed after the closing brace.
std::string record_file_text(const NameRecord& record);

// A record from a record file's text: a JSON object with the five text
// members and "at" (an integer from 0 to 2^64-1), the optional ones missing
// or null, other members ignored, in any order; or a JSON array of the values
// in member order, whose last three may be left off. The record is not
// checked. The reader's error otherwise.
Result<NameRecord> parse_record_file(std::string_view text);

}  // namespace quorvel::names
