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

// The record file's keys, each spelled here alone.
namespace record_keys {
inline constexpr char kName[] = "name";
inline constexpr char kZarizovId[] = "zarizovId";
inline constexpr char kEndpoint[] = "endpoint";
inline constexpr char kAgentToken[] = "agentToken";
inline constexpr char kRegion[] = "region";
inline constexpr char kAt[] = "at";
inline constexpr char kIdentityHostSeed[] = "identityHostSeed";
inline constexpr char kIdentityVmPublicKey[] = "identityVmPublicKey";
inline constexpr char kEgressPosture[] = "egressPosture";
}  // namespace record_keys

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
    namespace k = record_keys;
    return std::tuple{
        member(k::kName, &T::name),
        member(k::kZarizovId, &T::zarizov_id),
        member(k::kEndpoint, &T::endpoint),
        member(k::kAgentToken, &T::agent_token),
        member(k::kRegion, &T::region),
        member(k::kAt, &T::at),
        member(k::kIdentityHostSeed, &T::identity_host_seed),
        member(k::kIdentityVmPublicKey, &T::identity_vm_public_key),
        member(k::kEgressPosture, &T::egress_posture),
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
