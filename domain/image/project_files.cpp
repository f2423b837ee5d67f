/*
 * Holds the constant table tying an ecosystem to its manifest, lockfile, commands and Dockerfile
 * line, and finds a row by using the enum's value as the index.
 */
#include "domain/image/project_files.hpp"

namespace quorvel::image {

// Rows must stand in the order of the enumerators' values (Uv 0, Npm 1, Cargo 2), because the
// lookup indexes by value and does not compare the `ecosystem` member.
const std::array<EcosystemInfo, 3> kEcosystems = {{
    {Ecosystem::Uv, "pyproject.toml", "uv.lock", "uv lock", "uv sync --locked",
     "RUN dnf -y --setopt=install_weak_deps=0 install python3.12 python3.12-pip && dnf clean all && "
     "pip3.12 install --no-cache-dir uv && uv sync --locked"},
    {Ecosystem::Npm, "package.json", "package-lock.json", "npm install --package-lock-only", "npm ci",
     "RUN dnf -y --setopt=install_weak_deps=0 install nodejs22-npm && dnf clean all && npm ci"},
    {Ecosystem::Cargo, "Cargo.toml", "Cargo.lock", "cargo generate-lockfile", "cargo fetch --locked",
     "RUN dnf -y --setopt=install_weak_deps=0 install cargo && dnf clean all && mkdir -p src && "
     "touch src/main.rs && cargo fetch --locked"},
}};

const EcosystemInfo& ecosystem_info(Ecosystem ecosystem) { return kEcosystems[static_cast<std::size_t>(ecosystem)]; }

}  // namespace quorvel::image
