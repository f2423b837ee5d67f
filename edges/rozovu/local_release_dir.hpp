// A release read from a local directory D (QUORVEL_RELEASE_DIR): the file for
// tag T and name N is D/T/N. It is never Unreachable, and it never falls back
// to the code host.
#pragma once

#include <memory>
#include <string>

#include "app/ports/release_source.hpp"

namespace quorvel::rozovu {

std::unique_ptr<ReleaseSource> make_local_release_dir(std::string dir);

}  // namespace quorvel::rozovu
