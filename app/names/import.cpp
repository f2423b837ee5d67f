#include "app/names/import.hpp"

#include <utility>

#include "app/names/registry.hpp"
#include "app/names/token_probe.hpp"
#include "domain/result.hpp"

namespace quorvel::names {
namespace {

// The commit waits for the store's writer lock on this thread: a runtime
// worker lends its place meanwhile, so other tasks keep running.
Result<bool> commit_blocking(NameStore& store, const NameRecord& record) {
  rt::Executor* worker = rt::current_executor();
  if (worker != nullptr) worker->enter_blocking();
  Result<bool> committed = commit_import(store, record);
  if (worker != nullptr) worker->leave_blocking();
  return committed;
}

}  // namespace

rt::Task<Result<bool>> import_record(std::shared_ptr<NameStore> store, NameRecord record, session::Session session,
                                     TokenProbe probe) {
  // A store that cannot be used says why, rather than reading as a name held by an unreadable record.
  QV_CO_CHECK(store->usable());
  QV_CO_CHECK(store->trusted());
  QV_CO_CHECK(refuse_taken_slot(*store, record, check_slot(*store, record)));
  QV_CO_CHECK(check_import_session(record, session.endpoint(), session.agent_token()));
  auto probing = probe(session);
  QV_CO_CHECK(co_await probing);
  co_return commit_blocking(*store, record);
}

rt::Task<Result<bool>> import_with_session(std::shared_ptr<NameStore> store, NameRecord record,
                                           session::HeldSession holder) {
  auto resolving = session::resolve(std::move(holder));
  QV_CO_TRY(resolved, co_await resolving);
  auto importing = import_record(std::move(store), std::move(record), std::move(resolved),
                                 [](session::Session& s) { return probe_token(s); });
  auto imported = co_await importing;
  co_return imported;
}

}  // namespace quorvel::names
