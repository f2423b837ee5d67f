// The name records as files: one "<name>.json" per name in the names
// directory, written so that a crash, a full disk or a second writer never
// costs a record that was already there.
//
// A write goes to an owner-only temporary beside the record (created
// exclusively, never through a link, named so that no reader takes it for a
// record), is flushed to stable storage, renamed over the record, and the
// directory is flushed. Writers (here and in other processes) serialise on
// an advisory lock on the file ".lock" in the names directory, waiting at
// most `lock_wait`.
//
// Every operation first refuses a state or names directory that someone
// else can write (check_private_directory); the directories a write makes
// are writable by their owner alone.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/ports/name_store.hpp"
#include "domain/duration.hpp"

namespace quorvel::names {

inline constexpr std::string_view kLockFileName = ".lock";
inline constexpr Duration kDefaultLockWait = Duration::from_secs(10);

class FileNameStore final : public NameStore {
 public:
  // A store over `names_directory`.
  explicit FileNameStore(std::string names_directory, Duration lock_wait = kDefaultLockWait);
  // The store of a state directory: its "names" directory. Both are checked.
  static FileNameStore in_state_dir(std::string_view state_dir, Duration lock_wait = kDefaultLockWait);
  // A store that refuses every operation with `message` (Precondition).
  static FileNameStore refusing(std::string message);
  // The store of this process's default state directory, or a refusing one
  // when that cannot be determined.
  static FileNameStore from_process();

  Result<void> usable() const override;
  Result<void> trusted() const override;
  Result<std::optional<NameRecord>> read(std::string_view name) const override;
  Result<std::vector<NameRecord>> list() const override;
  const std::string& directory() const override { return directory_; }
  Result<std::unique_ptr<NameStoreWriter>> lock_writers(bool make_directory) override;

  // The record file of a name (not checked).
  std::string record_path(std::string_view name) const;
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  FileNameStore() = default;
  std::string directory_;
  std::string state_directory_;  // empty when the store was given its names directory alone
  std::optional<std::string> refusal_;
  Duration lock_wait_ = kDefaultLockWait;
};

}  // namespace quorvel::names
