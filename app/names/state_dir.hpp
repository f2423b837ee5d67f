// Where this system keeps its local state (name records among it), shared
// with the command-line tool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/result.hpp"

namespace quorvel::names {

// A variable's value as UTF-8 text; none when unset or not valid UTF-8.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;
// The platform's idea of the home directory, asked only when the environment
// reader gives no HOME.
using HomeLookup = std::function<std::optional<std::string>()>;

inline constexpr std::string_view kNoHomeDirectory =
    "could not determine an absolute user home directory; set QUORVEL_STATE_DIR explicitly";

// QUORVEL_STATE_DIR when set and not empty, unchanged; else the home
// directory joined with ".quorvel" and "runs". The home directory must be
// absolute: a HOME that is empty or relative is refused (Precondition),
// never replaced by the platform's.
Result<std::string> default_state_dir(const EnvReader& env, const HomeLookup& platform_home);

// `dir` joined with one more component ("names" for the names directory).
std::string join_path(std::string_view dir, std::string_view component);

}  // namespace quorvel::names
