/*
 * Turns a registered name into an adopted sandbox: look up the record, decode its tunnel identity,
 * adopt the VM it describes, then attach the identity. Each step returns early on failure, so a
 * later one runs only on checked data.
 */
#include "core/adopt_by_name.hpp"

#include <utility>

#include "app/names/registry.hpp"
#include "core/sandbox.hpp"
#include "domain/result.hpp"
#include "domain/validation.hpp"

namespace quorvel::core {

rt::Task<Result<std::shared_ptr<sandbox::SandboxShared>>> adopt_by_name(std::shared_ptr<const names::NameStore> store,
                                                                        std::string name, Region region,
                                                                        std::optional<std::uint16_t> port) {
  QV_CO_TRY(found, names::record_for_adopt(*store, name, region.name()));
  names::NameRecord record = std::move(found);
  // Decoded before the adopt, so a bad identity stops the call while the record's id, endpoint and
  // token are still unused.
  QV_CO_TRY(identity,
            tunnel_identity_from_record(record.name, record.identity_host_seed, record.identity_vm_public_key));

  auto adopting = adopt(Region::unlisted(record.region), std::move(record.zarizov_id), std::move(record.endpoint),
                        std::move(record.agent_token), port);
  QV_CO_TRY(adopted, co_await adopting);
  // Nobody else holds the new sandbox yet.
  adopted->state().tunnel_identity = std::move(identity);
  co_return adopted;
}

}  // namespace quorvel::core
