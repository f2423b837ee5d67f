// The rules a VM name and a name record must meet before they are stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/names/name_record.hpp"
#include "domain/result.hpp"

namespace quorvel::names {

inline constexpr std::size_t kMaxVmNameBytes = 128;

// A VM name is 1 to 128 bytes of ASCII letters, digits, '-' and '_', and does
// not begin with "zarizov-" or "mvm-", the prefixes of VM ids. None when the
// name is legal, else the refusal of the first rule it breaks (empty, too
// long, id-shaped, a character outside the set).
std::optional<std::string> vm_name_refusal(std::string_view name);

// vm_name_refusal as an InvalidArg error.
Result<void> validate_vm_name(std::string_view name);

// A record a caller may store: a legal name, then a non-empty id, endpoint,
// agent token and region, checked in that order; InvalidArg for the first
// that fails.
Result<void> validate_record(const NameRecord& record);

}  // namespace quorvel::names
