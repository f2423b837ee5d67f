// What one directory sync pass did.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::session {

struct SyncReport {
  std::uint64_t uploaded_bytes = 0;     // the archive's size; 0 when none travelled
  std::uint64_t uploaded_members = 0;   // members in the archive
  std::uint64_t deleted = 0;            // paths handed to the in-guest removal
  std::uint64_t refused_deletions = 0;  // removals the guest's manifest ordered that were not done
  bool full = false;                    // no old manifest was used: the whole tree travelled
  bool unchanged = false;               // the guest already held the tree: nothing travelled

  // "SyncReport(uploaded_members=1, uploaded_bytes=2048, deleted=0, full=True, unchanged=False)".
  std::string repr() const;
  friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

}  // namespace quorvel::session
