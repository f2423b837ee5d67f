/*
 * Picks the default state directory: a non-empty QUORVEL_STATE_DIR as given, otherwise
 * .quorvel/runs under an absolute home directory.
 */
#include "app/names/state_dir.hpp"

namespace quorvel::names {

Result<std::string> default_state_dir(const EnvReader& env, const HomeLookup& platform_home) {
  if (auto dir = env("QUORVEL_STATE_DIR"); dir && !dir->empty()) return std::move(*dir);
  std::optional<std::string> home = env("HOME");
  // A HOME that is set but empty skips this lookup and is refused below.
  if (!home) home = platform_home();
  if (!home || home->empty() || home->front() != '/') {
    return Error(ErrorKind::Precondition, std::string(kNoHomeDirectory));
  }
  return join_path(join_path(*home, ".quorvel"), "runs");
}

std::string join_path(std::string_view dir, std::string_view component) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += component;
  return out;
}

}  // namespace quorvel::names
