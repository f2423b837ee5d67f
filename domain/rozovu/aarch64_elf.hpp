// Whether a daemon binary can run on the service's machines, which are aarch64
// only. Only the ELF magic and the machine field are read: class, type and
// entry point are not examined.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/result.hpp"

namespace quorvel::rozovu {

// Nothing when the bytes are an aarch64 ELF; otherwise a short problem text
// ("not an ELF binary at all", "ELF machine 0x3e, not aarch64 (0xb7)").
std::optional<std::string> check_aarch64_elf(std::string_view bytes);

// check_aarch64_elf as a Precondition error that says how to build a daemon.
Result<void> require_aarch64_elf(std::string_view bytes);

}  // namespace quorvel::rozovu
