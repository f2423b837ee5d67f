// The registry's rules over a name store: what a sandbox's record holds, the
// slot an import may take, and the record an adopt by name starts from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/ports/name_store.hpp"
#include "app/sandbox/state.hpp"
#include "domain/names/name_record.hpp"
#include "domain/result.hpp"

namespace quorvel::names {

// What a name holds before an import writes it.
struct NameSlot {
  enum class Kind : std::uint8_t { Free, SameVm, HeldBy, Unreadable };
  Kind kind = Kind::Free;
  std::string holder;  // the other VM's id, for HeldBy
};

// The record a sandbox's VM would be registered with: its id and endpoint,
// its session's agent token, its region, `unix_secs`, and its tunnel
// identity when it holds one; validated. Called with the sandbox locked.
Result<NameRecord> record_for_sandbox(std::string_view name, const sandbox::SandboxState& state,
                                      std::uint64_t unix_secs);

// The slot of record.name: an existing record of the same VM, of another,
// one that cannot be read, or none.
NameSlot check_slot(const NameStore& store, const NameRecord& record);

// Precondition refusal of a slot an import must not take (another VM's or
// an unreadable record); ok for a free slot or one of the same VM.
Result<void> refuse_taken_slot(const NameStore& store, const NameRecord& record, const NameSlot& slot);

// An import proves the record's token on a session attached with exactly
// the record's endpoint and token; InvalidArg otherwise.
Result<void> check_import_session(const NameRecord& record, std::string_view endpoint, std::string_view agent_token);

// An import's last step, once the VM has answered: validates the record,
// then, holding the writer lock so that no other writer comes between,
// checks the slot again and writes the record. True when it refreshed a
// record of the same VM, false when the name was free.
Result<bool> commit_import(NameStore& store, const NameRecord& record);

// The record behind an adopt by name: read (its error unchanged), present
// (Precondition naming the name and the directory), and registered in
// `region_name` (InvalidArg naming both regions otherwise).
Result<NameRecord> record_for_adopt(const NameStore& store, std::string_view name, std::string_view region_name);

}  // namespace quorvel::names
