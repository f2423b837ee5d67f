/*
 * Hands out a reference to one workspace, built on the first call.
 */
#include "core/process_workspace.hpp"

#include "edges/files/system_workspace.hpp"

namespace quorvel::core {

Workspace& system_workspace() {
  static edges::SystemWorkspace workspace;
  return workspace;
}

}  // namespace quorvel::core
