#include "app/names/import.hpp"

#include <utility>

#include "app/names/registry.hpp"

namespace quorvel::names {

rt::Task<Result<bool>> import_record(std::shared_ptr<NameStore> store, NameRecord record, session::Session session,
                                     TokenProbe probe) {
  if (auto ok = refuse_taken_slot(*store, record, check_slot(*store, record)); !ok) co_return std::move(ok).error();
  if (auto ok = check_import_session(record, session.endpoint(), session.agent_token()); !ok) {
    co_return std::move(ok).error();
  }
  auto probing = probe(session);
  if (auto answered = co_await probing; !answered) co_return std::move(answered).error();
  co_return commit_import(*store, record);
}

}  // namespace quorvel::names
