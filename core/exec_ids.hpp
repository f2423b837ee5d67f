// Exec ids minted for callers that give none.
#pragma once

#include <string>

namespace quorvel::core {

// A fresh exec id from the wall clock, this process's sequence and its
// random salt: "x-" and 16 lowercase hex digits.
std::string mint_exec_id();

}  // namespace quorvel::core
