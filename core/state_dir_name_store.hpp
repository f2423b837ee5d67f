// Wiring of name registries: the record files of a state directory.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/ports/name_store.hpp"

namespace quorvel::core {

// The record files under `state_dir`'s "names" directory; without one, under
// this process's default state directory, or a store that refuses every
// operation with the reason when that cannot be determined.
std::shared_ptr<names::NameStore> name_store(std::optional<std::string> state_dir);

}  // namespace quorvel::core
