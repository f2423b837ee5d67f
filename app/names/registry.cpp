/*
 * Builds the records kept in a name store and decides which names an import or an adopt may use.
 * An import runs check_slot and refuse_taken_slot before its probe, and commit_import repeats both
 * under the writer lock, since another writer may take the name in between. Sameness is judged by
 * VM id alone, so a record of the same VM with a new token may replace the old one.
 */
#include "app/names/registry.hpp"

#include <utility>

#include "domain/names/record_checks.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::names {

Result<NameRecord> record_for_sandbox(std::string_view name, const sandbox::SandboxState& state,
                                      std::uint64_t unix_secs) {
  // Comes before the session test, whose message reads the VM's id.
  if (!state.vm) return Error(ErrorKind::Precondition, "there is no VM to name yet: launch or adopt one first");
  if (!state.session) {
    return Error(ErrorKind::Precondition, "zarizov " + state.vm->id + " has no session to take its agent token from");
  }
  NameRecord record{
      .name = std::string(name),
      .zarizov_id = state.vm->id,
      .endpoint = state.vm->endpoint,
      .agent_token = state.session->agent_token(),
      .region = std::string(state.control->region.name()),
      .at = unix_secs,
      .identity_host_seed = std::nullopt,
      .identity_vm_public_key = std::nullopt,
      .egress_posture = std::nullopt,
  };
  QV_CHECK(validate_record(record));
  if (state.tunnel_identity) {
    record.identity_host_seed = state.tunnel_identity->host_seed_base64();
    record.identity_vm_public_key = state.tunnel_identity->vm_public_key_base64();
  }
  return record;
}

NameSlot check_slot(const NameStore& store, const NameRecord& record) {
  auto existing = store.read(record.name);
  // The read error is dropped here, but refuse_taken_slot treats the slot as taken, so an
  // unreadable record is not mistaken for a free name.
  if (!existing) return {NameSlot::Kind::Unreadable, {}};
  if (!*existing) return {NameSlot::Kind::Free, {}};
  if ((*existing)->zarizov_id == record.zarizov_id) return {NameSlot::Kind::SameVm, {}};
  return {NameSlot::Kind::HeldBy, std::move((*existing)->zarizov_id)};
}

Result<void> refuse_taken_slot(const NameStore& store, const NameRecord& record, const NameSlot& slot) {
  if (slot.kind == NameSlot::Kind::Free || slot.kind == NameSlot::Kind::SameVm) return {};
  const std::string holder = slot.kind == NameSlot::Kind::HeldBy ? slot.holder : "an unreadable record";
  return Error(ErrorKind::Precondition,
               quote(record.name) + " is already registered in " + store.directory() + " to " + holder +
                   ", and this import names " + record.zarizov_id +
                   ": a name is a promise about which VM answers to it, and nothing overwrites one silently");
}

Result<void> check_import_session(const NameRecord& record, std::string_view endpoint, std::string_view agent_token) {
  // Both must match: the right endpoint with a different token would prove that token, not the one
  // about to be stored.
  if (endpoint == record.endpoint && agent_token == record.agent_token) return {};
  return Error::invalid_arg("the session isn't attached with the record for " + quote(record.name) +
                            ": a probe proves the token it's sent with, so attach with the record's own endpoint "
                            "and token");
}

Result<bool> commit_import(NameStore& store, const NameRecord& record) {
  QV_CHECK(validate_record(record));
  // writer stays in scope until the return, so the lock spans both the check and the write;
  // letting go between them would allow another writer to claim the name.
  QV_TRY(writer, store.lock_writers(true));
  NameSlot slot = check_slot(store, record);
  QV_CHECK(refuse_taken_slot(store, record, slot));
  QV_CHECK(writer->create(record));
  // Uses the slot as read before the write; checked afterwards, the name would hold this VM in
  // both cases.
  return slot.kind == NameSlot::Kind::SameVm;
}

Result<NameRecord> record_for_adopt(const NameStore& store, std::string_view name, std::string_view region_name) {
  QV_TRY(found, store.read(name));
  if (!found) {
    return Error(ErrorKind::Precondition, "no VM is named " + quote(name) + " in " + store.directory() +
                                              "; register one first, or adopt by id");
  }
  // Compared as exact text, so the caller must pass the region spelled as it was stored.
  if (found->region != region_name) {
    return Error::invalid_arg(quote(name) + " was registered in " + found->region + ", not " +
                              std::string(region_name));
  }
  return std::move(*found);
}

}  // namespace quorvel::names
