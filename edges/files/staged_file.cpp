#include "edges/files/staged_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace quorvel::edges {
namespace {

// Writeback is started each time this much has been written since.
constexpr std::uint64_t kSendEvery = 4 * 1024 * 1024;
// A flush is asked for each time this much has been written since. Started
// writeback is not yet on the disk: a device that caches writes takes them
// for good only at a flush, and one flush of all of a large file at the end
// can take longer than its download.
constexpr std::uint64_t kFlushEvery = 16 * 1024 * 1024;

}  // namespace

StagedFile::StagedFile(const std::string& dir) : dir_(dir) {
#if defined(O_TMPFILE)
  fd_ = Fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
#endif
  if (!fd_) err_ = errno != 0 ? errno : ENOTSUP;
}

StagedFile::~StagedFile() { stop_flushing(); }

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
  if (size_ - flushed_ >= kFlushEvery) {
    flushed_ = size_;
    ask_for_flush();
  }
}

void StagedFile::ask_for_flush() {
  if (!flusher_.joinable()) {
    try {
      flusher_ = std::thread([this] { flush_behind(); });
    } catch (const std::system_error&) {
      return;  // no thread to be had: the flush before naming does it all
    }
  }
  {
    std::lock_guard lock(mutex_);
    flush_asked_ = true;
  }
  wake_.notify_one();
}

// Flushes as often as asked, one flush at a time: asked again while one
// runs, it flushes once more after it.
void StagedFile::flush_behind() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return flush_asked_ || stopping_; });
    if (stopping_) return;
    flush_asked_ = false;
    lock.unlock();
    const int err = sync_to_disk(fd_.get());
    lock.lock();
    if (err != 0 && flush_err_ == 0) flush_err_ = err;
  }
}

int StagedFile::stop_flushing() {
  if (!flusher_.joinable()) return 0;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  flusher_.join();
  return flush_err_;
}

TemporaryFile StagedFile::name_as_temporary(std::string_view name, unsigned mode) {
  if (!usable()) return {err_, {}};
  // A failed flush is reported once: the flush before naming could find
  // nothing wrong.
  if (const int err = stop_flushing(); err != 0) return {err, {}};
  return link_temporary(fd_.get(), dir_, name, mode, Flush::Yes);
}

}  // namespace quorvel::edges
