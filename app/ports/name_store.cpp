/*
 * Wraps the store's writer in complete operations: check usability and any given name, take the
 * lock, then write. The lock lasts until the local writer is destroyed on return, early error
 * returns included.
 */
#include "app/ports/name_store.hpp"

#include <algorithm>
#include <utility>

#include "domain/names/record_checks.hpp"
#include "domain/result.hpp"

namespace quorvel::names {

Result<void> NameStore::create(const NameRecord& record) {
  QV_CHECK(usable());
  QV_CHECK(validate_vm_name(record.name));
  QV_TRY(writer, lock_writers(true));
  return writer->create(record);
}

Result<bool> NameStore::remove(std::string_view name) {
  QV_CHECK(usable());
  QV_CHECK(validate_vm_name(name));
  QV_TRY(writer, lock_writers(false));
  return writer->remove(name);
}

Result<std::vector<std::string>> NameStore::release_by_vm(std::string_view zarizov_id) {
  QV_CHECK(usable());
  QV_TRY(writer, lock_writers(false));
  // Listing after locking keeps other lock-holding writers from changing records between this read
  // and the removals.
  QV_TRY(records, list());
  std::vector<std::string> removed;
  for (const NameRecord& record : records) {
    if (record.zarizov_id != zarizov_id) continue;
    QV_TRY(was_there, writer->remove(record.name));
    if (was_there) removed.push_back(record.name);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace quorvel::names
