// The shell script a sync runs in the guest to remove paths under
// /workspace. The paths come from a manifest kept where untrusted work
// runs, so each one is walked from /workspace a component at a time with
// "cd -P": a link on the way, or a walk that leaves /workspace, refuses that
// path (printed as a "refused" line); a path already gone is nothing to do;
// otherwise its leaf is removed from its parent (a link itself, never what
// it points to). Nothing is interpolated into its source: it runs as
// "/bin/sh -c SCRIPT quorvel-sync-remove PATH...".
#pragma once

#include <string_view>

namespace quorvel::session {

extern const std::string_view kRemovalScript;

}  // namespace quorvel::session
