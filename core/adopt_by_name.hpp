// Adoption by a registered name: the record, then the adopt it describes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/ports/name_store.hpp"
#include "app/runtime/task.hpp"
#include "app/sandbox/state.hpp"
#include "domain/region.hpp"
#include "domain/result.hpp"

namespace quorvel::core {

// The record of `name` (refused when absent or registered in another region),
// its tunnel identity (a lone half or an undecodable one refused before any
// AWS call), then the adopt of the record's VM in the record's region with its
// endpoint and token and `port`. The adopted sandbox keeps the identity.
rt::Task<Result<std::shared_ptr<sandbox::SandboxShared>>> adopt_by_name(std::shared_ptr<const names::NameStore> store,
                                                                        std::string name, Region region,
                                                                        std::optional<std::uint16_t> port);

}  // namespace quorvel::core
