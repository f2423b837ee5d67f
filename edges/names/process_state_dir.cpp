/*
 * Hands default_state_dir two lookups over the same environment: a HOME that is not valid UTF-8 is
 * hidden by the first, yet the second still returns it byte for byte as the home directory.
 */
#include "edges/names/process_state_dir.hpp"

#include "app/names/state_dir.hpp"
#include "domain/json/utf8.hpp"
#include "edges/aws/config_files.hpp"

namespace quorvel::names {

Result<std::string> process_state_dir() {
  EnvReader env = [](std::string_view name) -> std::optional<std::string> {
    auto value = aws::process_env(name);
    if (value && !json::is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  HomeLookup platform_home = []() -> std::optional<std::string> {
    if (auto raw = aws::process_env("HOME"); raw && !raw->empty()) return raw;
    return aws::user_database_home();
  };
  return default_state_dir(env, platform_home);
}

}  // namespace quorvel::names
