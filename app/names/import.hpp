// Importing a record written elsewhere: the name is taken only once the VM
// has answered a request sent with the record's own token, and never from
// another VM.
#pragma once

#include <memory>

#include "app/ports/name_store.hpp"
#include "app/runtime/task.hpp"
#include "app/runtime/unique_function.hpp"
#include "app/session/held.hpp"
#include "app/session/session.hpp"
#include "domain/names/name_record.hpp"
#include "domain/result.hpp"

namespace quorvel::names {

// One authenticated request to the session's daemon; any answer proves the
// token, an error does not.
using TokenProbe = rt::UniqueFunction<rt::Task<Result<void>>(session::Session&)>;

// The import with the session in hand: refuses a name held by another VM or
// an unreadable record before any request; refuses a session not attached
// with the record's endpoint and token; probes; then commits (commit_import:
// the record checked again and the slot checked again under the writer lock).
// True when a record of the same VM was refreshed, false when the name was
// free. Nothing is written unless the probe succeeded.
rt::Task<Result<bool>> import_record(std::shared_ptr<NameStore> store, NameRecord record, session::Session session,
                                     TokenProbe probe);

// The import a caller asks for with a session object: the session is resolved
// (a sandbox's lock is let go before anything is sent), then import_record
// proves the token with probe_token.
rt::Task<Result<bool>> import_with_session(std::shared_ptr<NameStore> store, NameRecord record,
                                           session::HeldSession holder);

}  // namespace quorvel::names
