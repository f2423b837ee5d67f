// The dependency ecosystems a project directory can hold, and the one
// manifest+lockfile pair an image bakes into its environment layer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::image {

enum class Ecosystem : std::uint8_t { Uv = 0, Npm = 1, Cargo = 2 };

struct EcosystemInfo {
  Ecosystem ecosystem;
  std::string_view manifest;
  std::string_view lockfile;
  std::string_view lock_hint;      // the command that writes the lockfile
  std::string_view install;        // what installs from the lockfile
  std::string_view install_line;   // the Dockerfile line of the environment layer
};

// In the order checks run and messages list them.
extern const std::array<EcosystemInfo, 3> kEcosystems;

const EcosystemInfo& ecosystem_info(Ecosystem ecosystem);

struct ProjectFiles {
  std::string manifest;  // the manifest's bytes
  std::string lockfile;  // the lockfile's bytes
  Ecosystem ecosystem = Ecosystem::Uv;

  friend bool operator==(const ProjectFiles&, const ProjectFiles&) = default;
};

}  // namespace quorvel::image
