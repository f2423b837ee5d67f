// The state directory of this process, from its environment and the user
// database.
#pragma once

#include <string>

#include "domain/result.hpp"

namespace quorvel::names {

// default_state_dir with this process's environment (values that are not
// valid UTF-8 read as unset) and, for the home directory when HOME reads as
// unset, the raw HOME if set and not empty, else the user database's.
Result<std::string> process_state_dir();

}  // namespace quorvel::names
