// A file's bytes written to disk while they are still arriving, where no name
// shows them: an unnamed file in the directory they are headed for, flushed
// behind the writes. It gets a name only when the caller accepts the bytes;
// dropped, it is gone with everything written to it, also after a crash.
// Where the file system keeps no unnamed files, nothing is staged.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "edges/files/atomic_file.hpp"
#include "edges/files/fd.hpp"

namespace quorvel::edges {

class StagedFile {
 public:
  explicit StagedFile(const std::string& dir);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Writes the bytes after those before and starts their way to the disk;
  // a failure ends the staging (`usable` is false from then on).
  void append(std::string_view bytes);
  // Open, and every write so far succeeded.
  bool usable() const { return fd_ && err_ == 0; }
  std::uint64_t size() const { return size_; }

  // Names the staged bytes as write_temporary names a temporary in the
  // directory, with `mode` whatever the umask, flushed to disk first.
  TemporaryFile name_as_temporary(std::string_view name, unsigned mode);

 private:
  // The flushes behind the writes: a thread of their own, started with the
  // first, so that the flush before naming waits only for the last bytes.
  void ask_for_flush();
  void flush_behind();
  // Stops the flushing thread; the error of a flush it made (0 when none).
  int stop_flushing();

  std::string dir_;
  Fd fd_;
  int err_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t sent_ = 0;     // bytes whose writeback was started
  std::uint64_t flushed_ = 0;  // bytes up to which a flush was asked for

  std::mutex mutex_;
  std::condition_variable wake_;
  bool flush_asked_ = false;  // under mutex_, as are the two below
  bool stopping_ = false;
  int flush_err_ = 0;
  std::thread flusher_;
};

}  // namespace quorvel::edges
