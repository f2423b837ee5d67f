#include "edges/files/staged_file.hpp"

#include <fcntl.h>

#include <cerrno>

namespace quorvel::edges {
namespace {

// Writeback is started each time this much has been written since.
constexpr std::uint64_t kSendEvery = 4 * 1024 * 1024;

}  // namespace

StagedFile::StagedFile(const std::string& dir) : dir_(dir) {
#if defined(O_TMPFILE)
  fd_ = Fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
#endif
  if (!fd_) err_ = errno != 0 ? errno : ENOTSUP;
}

void StagedFile::append(std::string_view bytes) {
  if (!usable() || bytes.empty()) return;
  err_ = write_all(fd_.get(), bytes);
  if (err_ != 0) return;
  size_ += bytes.size();
#if defined(SYNC_FILE_RANGE_WRITE)
  // The disk takes the bytes while more arrive, so that the flush before
  // naming waits only for the last of them.
  if (size_ - sent_ >= kSendEvery) {
    ::sync_file_range(fd_.get(), static_cast<off_t>(sent_), static_cast<off_t>(size_ - sent_), SYNC_FILE_RANGE_WRITE);
    sent_ = size_;
  }
#endif
}

TemporaryFile StagedFile::name_as_temporary(std::string_view name, unsigned mode) {
  if (!usable()) return {err_, {}};
  return link_temporary(fd_.get(), dir_, name, mode, Flush::Yes);
}

}  // namespace quorvel::edges
