// The shell script that installs a non-root upload: the daemon writes as
// root, so the payload is staged in a private root-owned directory under
// /tmp, handed to the default user and moved into place by that user, with
// every symbolic link on the way refused. Nothing is interpolated into its
// source: it runs as "/bin/sh -c SCRIPT quorvel-upload OPERATION ARGS...".
#pragma once

#include <string_view>

namespace quorvel::session {

// Operations: prepare DEST UID GID (root), handoff STAGE UID GID (root),
// install-file STAGE DEST and install-tar STAGE DEST (the default user),
// cleanup STAGE (the default user), cleanup-private STAGE (root, only while
// the stage is still root's with mode 700).
extern const std::string_view kUploadScript;

}  // namespace quorvel::session
