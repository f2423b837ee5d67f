// Port: where name records are kept. Every process sharing a store's
// directory (this module and the command-line tool alike) sees the others'
// writes; writers take the store's lock so that a check and the write it
// allows are one step for every one of them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/names/name_record.hpp"
#include "domain/result.hpp"

namespace quorvel::names {

// Writes made while holding a store's writer lock; dropping the writer
// releases the lock.
class NameStoreWriter {
 public:
  virtual ~NameStoreWriter() = default;
  // Stores the record under its name, replacing any earlier record of that
  // name; an earlier record survives a failed write whole.
  virtual Result<void> create(const NameRecord& record) = 0;
  // Removes the record of a name: whether one was there.
  virtual Result<bool> remove(std::string_view name) = 0;
};

class NameStore {
 public:
  virtual ~NameStore() = default;

  // Precondition error when the store cannot be used at all (its directory
  // could not be determined); every operation fails with it before anything
  // else.
  virtual Result<void> usable() const = 0;
  // Precondition error when someone else could write the records (a state
  // or names directory open to others): a record is the capability to adopt
  // a VM. Every operation checks it once the name it was given is checked.
  virtual Result<void> trusted() const = 0;
  // The record of a name, none when there is none; a record that exists but
  // cannot be read is an error, never a free name.
  virtual Result<std::optional<NameRecord>> read(std::string_view name) const = 0;
  // Every readable record, sorted by name in byte order.
  virtual Result<std::vector<NameRecord>> list() const = 0;
  // Where the records are (empty for a store that is not usable).
  virtual const std::string& directory() const = 0;
  // Waits, for a bounded time, for the writer lock. `make_directory` creates
  // the store's directory first; without it a store that has no directory
  // yet hands out a writer that holds no lock (it has nothing to remove).
  virtual Result<std::unique_ptr<NameStoreWriter>> lock_writers(bool make_directory) = 0;

  // Each of these takes the writer lock for its own length.
  Result<void> create(const NameRecord& record);
  Result<bool> remove(std::string_view name);
  // Removes every record of the VM, in name order, and gives the names
  // removed, sorted. The first failure ends it; names removed by then stay
  // removed. A record removed meanwhile by someone else is not reported.
  Result<std::vector<std::string>> release_by_vm(std::string_view zarizov_id);
};

}  // namespace quorvel::names
