#include "edges/files/archive_packer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "domain/session/sync_plan.hpp"
#include "edges/crypto/sha256.hpp"
#include "edges/files/fd.hpp"
#include "edges/files/tar_header.hpp"

namespace quorvel::edges {
namespace {

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kSendPiece = 1 << 20;
// An archive up to this size is held in memory, a larger one on disk.
constexpr std::size_t kInMemoryArchive = 64u << 20;
// Regular files are read ahead of the packing on a few threads, a run of
// members at a time, up to this many bytes in all.
constexpr std::uint64_t kReadAheadBytes = 32u << 20;
constexpr std::size_t kReadAheadChunk = 32;
constexpr unsigned kReadAheadThreads = 4;

Error workspace_error(std::string message) { return Error(ErrorKind::InvalidArg, std::move(message)); }

// The archive file, read from disk in pieces as the request sends it.
class FileSource final : public http::BodySource {
 public:
  FileSource(std::shared_ptr<Fd> fd, std::uint64_t size) : fd_(std::move(fd)), size_(size), buffer_(kSendPiece) {}
  std::uint64_t size() const override { return size_; }
  Result<std::string_view> next() override {
    if (at_ >= size_) return std::string_view();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size_ - at_));
    for (;;) {
      const ssize_t n = ::pread(fd_->get(), buffer_.data(), want, static_cast<off_t>(at_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(ErrorKind::Unexpected, std::string("reading the packed archive: ") + std::strerror(errno));
      if (n == 0) return Error(ErrorKind::Unexpected, "reading the packed archive: it ended early");
      at_ += static_cast<std::uint64_t>(n);
      return std::string_view(buffer_.data(), static_cast<std::size_t>(n));
    }
  }
  bool rewind() override {
    at_ = 0;
    return true;
  }

 private:
  std::shared_ptr<Fd> fd_;
  std::uint64_t size_;
  std::vector<char> buffer_;
  std::uint64_t at_ = 0;
};

// The archive held in memory.
class MemorySource final : public http::BodySource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::string_view> next() override {
    const std::size_t n = std::min(kSendPiece, bytes_.size() - at_);
    const std::string_view piece(bytes_.data() + at_, n);
    at_ += n;
    return piece;
  }
  bool rewind() override {
    at_ = 0;
    return true;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// The directory holding members under `parent`, reached from the root one
// component at a time without following links; members come in path order,
// so the last one opened is kept for the next.
class ParentDirs {
 public:
  explicit ParentDirs(const std::filesystem::path& root) : root_(root) {}

  Result<const Fd*> open(const std::string& parent) {
    if (cached_ && parent == cached_parent_) return &cached_dir_;
    cached_ = false;
    Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Error(ErrorKind::InvalidArg, std::strerror(errno));
    std::size_t start = 0;
    while (start < parent.size()) {
      std::size_t end = parent.find('/', start);
      if (end == std::string::npos) end = parent.size();
      const std::string part = parent.substr(start, end - start);
      Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return Error(ErrorKind::InvalidArg, std::strerror(errno));
      dir = std::move(next);
      start = end + 1;
    }
    cached_dir_ = std::move(dir);
    cached_parent_ = parent;
    cached_ = true;
    return &cached_dir_;
  }

 private:
  const std::filesystem::path& root_;
  bool cached_ = false;
  std::string cached_parent_;
  Fd cached_dir_;
};

std::pair<std::string, std::string> split_member(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {std::string(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// A regular file read ahead of the packing, whole, with the status of the
// descriptor it was read from and the digest of what was read. `state` is
// set once the reading is done with it, either way.
struct ReadAhead {
  enum : std::uint8_t { kPending, kReady, kLeft };
  std::atomic<std::uint8_t> state{kPending};
  struct stat st {};
  std::string bytes;
  std::string digest;
};

// Reads ahead, on a few threads, the regular files among `members` while
// their bytes together stay under the budget, a run of members at a time in
// order, so the packing can take each as soon as it is read. A file that is
// anything but a regular file, fails to open or read, or changes size while
// it is read is left for the packing to meet in order, with the packing's own
// checks.
class ReadAheads {
 public:
  ReadAheads(const std::filesystem::path& root, const std::vector<std::string>& members)
      : root_(root), members_(members), ahead_(members.size()) {}
  ReadAheads(const ReadAheads&) = delete;
  ReadAheads& operator=(const ReadAheads&) = delete;
  // The threads are done before what they read into goes.
  ~ReadAheads() {
    stop_ = true;
    helpers_.clear();
  }

  // Starts the reading: on threads of its own when there are enough
  // members to share, otherwise here and now.
  void start() {
    const unsigned threads = std::min(static_cast<unsigned>(members_.size() / kReadAheadChunk),
                                      std::min(kReadAheadThreads, std::max(1u, std::thread::hardware_concurrency())));
    if (threads < 2) {
      work();
      return;
    }
    helpers_.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
      try {
        helpers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    if (helpers_.empty()) work();  // the system would not start one
  }

  // The member at `i`, once the reading is done with it: read, or left.
  ReadAhead& wait(std::size_t i) {
    ReadAhead& r = ahead_[i];
    r.state.wait(ReadAhead::kPending, std::memory_order_acquire);
    return r;
  }

 private:
  void work() {
    ParentDirs dirs(root_);
    for (;;) {
      const std::size_t first = next_chunk_.fetch_add(kReadAheadChunk);
      if (first >= members_.size()) return;
      const std::size_t last = std::min(members_.size(), first + kReadAheadChunk);
      for (std::size_t i = first; i < last; ++i) {
        ReadAhead& r = ahead_[i];
        const bool read = !stop_ && !spent_ && read_one(dirs, members_[i], r);
        r.state.store(read ? ReadAhead::kReady : ReadAhead::kLeft, std::memory_order_release);
        r.state.notify_one();
      }
    }
  }

  bool read_one(ParentDirs& dirs, const std::string& rel, ReadAhead& r) {
    const auto [parent, leaf] = split_member(rel);
    auto opened = dirs.open(parent);
    if (!opened.ok()) return false;
    Fd file(::openat(opened.value()->get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file || ::fstat(file.get(), &r.st) != 0 || !S_ISREG(r.st.st_mode)) return false;
    const auto size = static_cast<std::uint64_t>(r.st.st_size);
    std::uint64_t left = budget_.load();
    do {
      if (size > left) {
        spent_ = true;  // the rest is packed as it is met
        return false;
      }
    } while (!budget_.compare_exchange_weak(left, left - size));
    r.bytes.resize(static_cast<std::size_t>(size) + 1);  // one byte more shows a file that grew
    std::size_t got = 0;
    for (;;) {
      const ssize_t n = ::read(file.get(), r.bytes.data() + got, r.bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.bytes = std::string();
        return false;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      if (got == r.bytes.size()) break;
    }
    if (got != size) {
      r.bytes = std::string();
      return false;
    }
    r.bytes.resize(got);
    Sha256 sha;
    sha.update(r.bytes.data(), r.bytes.size());
    r.digest = sha.hex();
    return true;
  }

  const std::filesystem::path& root_;
  const std::vector<std::string>& members_;
  std::vector<ReadAhead> ahead_;
  std::atomic<std::size_t> next_chunk_{0};
  std::atomic<std::uint64_t> budget_{kReadAheadBytes};
  std::atomic<bool> spent_{false};
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> helpers_;  // last: joined first
};

class ArchiveOutput;

class Packer {
 public:
  Packer(std::filesystem::path root, ArchiveOutput& out, StatCache* seen, std::int64_t started)
      : root_(std::move(root)), out_(out), seen_(seen), started_(started) {}

  // A regular file read ahead: its header from the status it was read with,
  // then its bytes.
  Result<void> add_read(const std::string& rel, ReadAhead& r, PackedArchive& out);
  Result<void> add(const std::string& rel, PackedArchive& out);

 private:
  std::filesystem::path root_;
  ArchiveOutput& out_;
  StatCache* seen_;
  std::int64_t started_;
  std::string header_;
  std::vector<char> buffer_ = std::vector<char>(kPiece);  // one for every file
  ParentDirs dirs_{root_};
};

// An unnamed file for the archive: created in the temporary directory and
// unlinked at once, so it goes away with its last descriptor.
Result<Fd> scratch_file() {
  std::string path = (std::filesystem::temp_directory_path() / "quorvel-sync-XXXXXX").string();
  Fd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return workspace_error(std::string("finishing the archive: ") + std::strerror(errno));
  ::unlink(path.c_str());
  return fd;
}

// Where the archive goes: memory while it is small, then a scratch file on
// disk that takes what memory held and the rest.
class ArchiveOutput {
 public:
  // Room for about `bytes` made at once (a string grown by doubling copies
  // and faults in its pages many times over).
  void expect(std::uint64_t bytes) { memory_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kInMemoryArchive))); }

  Result<void> write(const char* data, std::size_t n) {
    if (!file_ && memory_.size() + n <= kInMemoryArchive) {
      memory_.append(data, n);
      return {};
    }
    if (!file_) {
      auto scratch = scratch_file();
      if (!scratch.ok()) return std::move(scratch).error();
      file_ = std::make_shared<Fd>(std::move(scratch).value());
      std::string held = std::move(memory_);
      memory_ = std::string();
      if (auto put = to_disk(held.data(), held.size()); !put.ok()) return put;
    }
    return to_disk(data, n);
  }

  Result<void> zeros(std::size_t n) {
    static constexpr char kZeros[1024] = {};
    while (n > 0) {
      const std::size_t piece = std::min(n, sizeof kZeros);
      if (auto put = write(kZeros, piece); !put.ok()) return put;
      n -= piece;
    }
    return {};
  }

  // The archive as a body to send.
  std::pair<std::shared_ptr<http::BodySource>, std::uint64_t> body() {
    if (file_) return {std::make_shared<FileSource>(file_, written_), written_};
    const auto size = static_cast<std::uint64_t>(memory_.size());
    return {std::make_shared<MemorySource>(std::move(memory_)), size};
  }

 private:
  Result<void> to_disk(const char* at, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(file_->get(), at, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int e = w < 0 ? errno : EIO;
        return workspace_error(std::string("writing the archive to disk: ") + std::strerror(e));
      }
      at += w;
      n -= static_cast<std::size_t>(w);
      written_ += static_cast<std::uint64_t>(w);
    }
    return {};
  }

  std::string memory_;
  std::shared_ptr<Fd> file_;
  std::uint64_t written_ = 0;
};

// A failure to put the archive out, said of the member being packed.
Error packing(const std::string& rel, const Result<void>& put) { return workspace_error("packing " + rel + ": " + put.error().message()); }

Result<void> Packer::add_read(const std::string& rel, ReadAhead& r, PackedArchive& out) {
  header_.clear();
  append_tar_header(header_, rel, r.st);
  if (auto put = out_.write(header_.data(), header_.size()); !put.ok()) return packing(rel, put);
  ++out.members;
  if (auto put = out_.write(r.bytes.data(), r.bytes.size()); !put.ok()) return packing(rel, put);
  if (auto put = out_.zeros(tar_padding(r.bytes.size())); !put.ok()) return packing(rel, put);
  if (seen_) seen_->remember(rel, stamp_of(r.st), started_, r.digest);
  out.digests.emplace(rel, std::move(r.digest));
  r.bytes = std::string();
  return {};
}

Result<void> Packer::add(const std::string& rel, PackedArchive& out) {
  auto failed = [&](std::string why) { return workspace_error("packing " + rel + ": " + why); };
  const auto [parent, leaf] = split_member(rel);
  auto opened = dirs_.open(parent);
  if (!opened.ok()) return failed(opened.error().message());
  const Fd& dir = *opened.value();
  struct stat st {};
  if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(std::strerror(errno));
  Fd file;
  std::string target;
  if (S_ISREG(st.st_mode)) {
    file = Fd(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return failed(std::strerror(errno));
    if (::fstat(file.get(), &st) != 0) return failed(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return failed("it is no longer a regular file");
  } else if (S_ISLNK(st.st_mode)) {
    target.resize(static_cast<std::size_t>(st.st_size) + 1);
    const ssize_t n = ::readlinkat(dir.get(), leaf.c_str(), target.data(), target.size());
    if (n < 0) return failed(std::strerror(errno));
    target.resize(static_cast<std::size_t>(n));
  } else if (!S_ISDIR(st.st_mode)) {
    return failed("it is no longer a file, a directory or a link");
  }
  header_.clear();
  append_tar_header(header_, rel, st, target);
  if (auto put = out_.write(header_.data(), header_.size()); !put.ok()) return packing(rel, put);
  ++out.members;
  if (!file) return {};

  // Exactly the size the header announced, hashed as it is packed.
  Sha256 sha;
  std::vector<char>& buffer = buffer_;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t packed = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(std::strerror(errno));
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > size - packed) return failed("the file grew while it was packed");
    sha.update(buffer.data(), static_cast<std::size_t>(n));
    if (auto put = out_.write(buffer.data(), static_cast<std::size_t>(n)); !put.ok()) return packing(rel, put);
    packed += static_cast<std::uint64_t>(n);
  }
  if (packed != size) return failed("the file shrank while it was packed");
  if (auto put = out_.zeros(tar_padding(size)); !put.ok()) return packing(rel, put);
  std::string digest = sha.hex();
  if (seen_) seen_->remember(rel, stamp_of(st), started_, digest);
  out.digests.emplace(rel, std::move(digest));
  return {};
}

}  // namespace

Result<PackedArchive> pack_members(const std::filesystem::path& root, std::vector<std::string> members,
                                   StatCache* seen) {
  std::sort(members.begin(), members.end(), [](const std::string& a, const std::string& b) {
    return session::component_less(a, b);
  });
  const std::int64_t started = wall_clock_ns();
  ReadAheads ahead(root, members);
  ahead.start();
  ArchiveOutput output;
  // Room for what is read ahead at least; only the pages written are ever
  // touched.
  output.expect(kReadAheadBytes + members.size() * 1024u);
  if (seen) seen->reserve(members.size());
  PackedArchive out;
  Packer packer(root, output, seen, started);
  for (std::size_t i = 0; i < members.size(); ++i) {
    ReadAhead& r = ahead.wait(i);
    auto added = r.state == ReadAhead::kReady ? packer.add_read(members[i], r, out) : packer.add(members[i], out);
    if (!added.ok()) return std::move(added).error();
  }
  if (auto end = output.zeros(kTarEnd); !end.ok())
    return workspace_error("finishing the archive: " + end.error().message());
  std::tie(out.body, out.size) = output.body();
  return out;
}

}  // namespace quorvel::edges
