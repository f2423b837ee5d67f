/*
 * Picks the directory for a file-backed name store; presence decides, so an empty `state_dir`
 * string still counts as given.
 */
#include "core/state_dir_name_store.hpp"

#include <utility>

#include "edges/names/file_name_store.hpp"

namespace quorvel::core {

std::shared_ptr<names::NameStore> name_store(std::optional<std::string> state_dir) {
  if (state_dir) return std::make_shared<names::FileNameStore>(names::FileNameStore::in_state_dir(*state_dir));
  return std::make_shared<names::FileNameStore>(names::FileNameStore::from_process());
}

}  // namespace quorvel::core
