// Whether a directory that holds name records can be trusted with them. A
// record is the capability to adopt a VM, so, as ssh does for its own
// folder, a directory that someone else can write is refused: it must belong
// to this user (or to root) and be writable by no one else. A link is
// followed and its target judged. The one group that may write is the
// owner's private group (named after the owner, with no other member), which
// directories made under a umask of 002 carry.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "domain/result.hpp"

namespace quorvel::names {

// Nothing when `path` is safe, missing, or no directory (the operation that
// uses it then fails as it would); otherwise Precondition, naming `role`
// ("state directory", "names directory"), the path (and a link's target),
// what is wrong and the command that fixes it.
Result<void> check_private_directory(std::string_view role, const std::string& path);

// Makes `path` and its missing parents with the bits `mode` (before the
// umask); 0 or the errno of the step that failed.
int make_directories(const std::string& path, mode_t mode);

}  // namespace quorvel::names
