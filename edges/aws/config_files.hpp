// Where the AWS shared config and credentials files are, and reading them.
//
// The locations follow the AWS SDKs: AWS_CONFIG_FILE and
// AWS_SHARED_CREDENTIALS_FILE override ~/.aws/config and ~/.aws/credentials,
// a leading "~" means the home directory, and AWS_PROFILE selects the profile
// ("default" otherwise). Working out the locations is pure (the environment is
// a lookup function); only `read_profile_file`, `load_profile_files` and the
// `*_from_process` helpers touch the system.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/result.hpp"
#include "edges/aws/profile_file.hpp"

namespace quorvel::aws {

enum class HostPlatform : std::uint8_t { Posix, Windows };

constexpr HostPlatform current_platform() {
#ifdef _WIN32
  return HostPlatform::Windows;
#else
  return HostPlatform::Posix;
#endif
}

// A variable's value; none when unset. Empty values count as unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

inline constexpr std::string_view kDefaultProfileName = "default";

struct ProfileFileLocations {
  // None when the file cannot be located: no override is set and no home
  // directory is known (or the override starts with "~" and none is known).
  std::optional<std::string> config;
  std::optional<std::string> credentials;
  // The selected profile: AWS_PROFILE, or "default".
  std::string profile;
};

// The home directory: HOME on every platform; on Windows then USERPROFILE,
// then HOMEDRIVE followed by HOMEPATH; else `fallback` (the user database's).
std::optional<std::string> home_directory(const EnvLookup& env, HostPlatform platform,
                                          std::optional<std::string_view> fallback = std::nullopt);

// `path` with a leading "~" (alone, or followed by a path separator) replaced
// by `home`. None when the path needs a home and there is none.
std::optional<std::string> expand_home(std::string_view path, std::optional<std::string_view> home,
                                       HostPlatform platform);

ProfileFileLocations locate_profile_files(const EnvLookup& env, HostPlatform platform,
                                          std::optional<std::string_view> fallback_home = std::nullopt);

// --- System access -------------------------------------------------------

// The process environment as an EnvLookup.
std::optional<std::string> process_env(std::string_view name);
// The current user's home directory from the user database.
std::optional<std::string> user_database_home();
// locate_profile_files for this process.
ProfileFileLocations locate_profile_files_from_process();

// A file's text; none when it does not exist. Other failures (a directory, no
// permission, larger than 16 MiB) are Credentials errors.
Result<std::optional<std::string>> read_profile_file(const std::string& path);

// Reads, parses and merges both files; a missing file counts as empty.
Result<ProfileSet> load_profile_files(const ProfileFileLocations& locations);

}  // namespace quorvel::aws
