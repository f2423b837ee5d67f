/*
 * Decides whether a VM name and a whole name record may be stored. vm_name_refusal holds the name
 * rules and returns the refusal as text; validate_vm_name turns that into an error, and
 * validate_record applies it before looking at the other required fields.
 */
#include "domain/names/record_checks.hpp"

#include <utility>

#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::names {
namespace {

bool is_name_char(char c) {
  // Explicit ASCII ranges do not depend on the locale, and bytes of multi-byte characters fall
  // outside all of them.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> vm_name_refusal(std::string_view name) {
  if (name.empty()) return std::string("a VM name cannot be empty");
  if (name.size() > kMaxVmNameBytes) {
    return "a VM name is at most 128 bytes; this one is " + std::to_string(name.size());
  }
  // Both prefixes consist of legal characters, so the loop below would let them through: "mvm-1"
  // is refused here, while "mvm1" is accepted.
  if (name.starts_with("zarizov-") || name.starts_with("mvm-")) {
    return quote(name) +
           " starts with a ZarizOV id prefix — a name shaped like an id would make `quorvel suspend <identifier>` "
           "ambiguous about which VM it addresses";
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!is_name_char(name[i])) {
      // Everything before `i` is ASCII, so in valid UTF-8 the rest begins at a whole character,
      // not in the middle of one.
      return quote_first_char(name.substr(i)) +
             " is not a legal VM-name character: names take ASCII letters, digits, `-` and `_`, the image-name "
             "pattern";
    }
  }
  return std::nullopt;
}

Result<void> validate_vm_name(std::string_view name) {
  if (auto refusal = vm_name_refusal(name)) return Error::invalid_arg(std::move(*refusal));
  return {};
}

Result<void> validate_record(const NameRecord& record) {
  QV_CHECK(validate_vm_name(record.name));
  const std::pair<const std::string*, std::string_view> required[] = {
      {&record.zarizov_id, "zarizovId"},
      {&record.endpoint, "endpoint"},
      {&record.agent_token, "agentToken"},
      {&record.region, "region"},
  };
  // Tests only for emptiness, in table order; `at` and the optional members are not looked at.
  for (const auto& [value, key] : required) {
    if (value->empty()) {
      return Error::invalid_arg("name record " + quote(record.name) + " has an empty " + std::string(key) +
                                "; a record must carry everything an adopt needs");
    }
  }
  return {};
}

}  // namespace quorvel::names
