// How large a workspace tree may be, whichever way it travels.
#pragma once

#include <cstdint>

namespace quorvel::session {

// The daemon's limits on one upload: a sync refuses a local tree of more
// members (files, directories and links) or more bytes of file data. A
// download writes no more under a local directory: more files and
// directories than a sync could send up, or more bytes than one daemon reply
// may carry (download_file and download_tar bring 512 MiB at most), is no
// workspace but a guest filling the host's disk or its inodes.
inline constexpr std::uint64_t kTreeMemberBudget = 100'000;
inline constexpr std::uint64_t kTreeByteBudget = 536'870'912;  // 512 MiB

}  // namespace quorvel::session
