// Where an archive member's path puts it under a local directory.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::session {

// The member's components, in order: a leading "/" is dropped, and so are
// empty and "." components. None when a component is ".." (such a member is
// skipped, never written) or when nothing is left.
std::optional<std::vector<std::string_view>> member_components(std::string_view name);

// Whether a "/"-separated component is exactly ".git".
bool has_git_component(std::string_view name);

}  // namespace quorvel::session
