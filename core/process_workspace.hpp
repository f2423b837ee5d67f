// The system's workspace port, one for the process.
#pragma once

#include "app/ports/workspace.hpp"

namespace quorvel::core {

Workspace& system_workspace();

}  // namespace quorvel::core
