#include "edges/files/archive_unpacker.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "domain/result.hpp"
#include "domain/session/member_path.hpp"
#include "edges/files/fd.hpp"

namespace quorvel::edges {
namespace {

using session::DownloadedFile;

// Pieces queued for the reader thread, at most (one piece may overshoot).
constexpr std::size_t kQueueBytes = 8u << 20;

Error workspace_error(std::string message) { return Error(ErrorKind::InvalidArg, std::move(message)); }

std::string errno_text(int e) { return std::strerror(e); }


// What the feeding side and the reader thread share.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> pieces;
  std::size_t queued = 0;
  bool ended = false;    // no more pieces
  bool cut = false;      // ...and the archive was cut short after them
  bool stopped = false;  // the feeding side gave up
  bool done = false;     // the reader thread has finished
  std::optional<Error> failure;
  std::vector<DownloadedFile> files;
  std::atomic<std::size_t> written{0};
};

class Reader {
 public:
  Reader(std::shared_ptr<Channel> channel, Fd root, std::vector<session::Glob> globs, UnpackBudget budget)
      : channel_(std::move(channel)), root_(std::move(root)), globs_(std::move(globs)), budget_(budget) {}

  void run() {
    std::optional<Error> failure = extract();
    if (failure) failure = Error(failure->kind(), failure->message() + "; " + session::files_landed_text(files_.size()));
    std::lock_guard lock(channel_->mutex);
    channel_->done = true;
    channel_->failure = std::move(failure);
    channel_->files = std::move(files_);
    channel_->changed.notify_all();
  }

 private:
  static la_ssize_t read_piece(struct archive* a, void* self, const void** buffer) {
    auto* reader = static_cast<Reader*>(self);
    Channel& c = *reader->channel_;
    std::unique_lock lock(c.mutex);
    c.changed.wait(lock, [&] { return c.stopped || c.ended || !c.pieces.empty(); });
    if (c.stopped) {
      archive_set_error(a, ECANCELED, "the transfer stopped");
      return -1;
    }
    if (c.pieces.empty()) {
      if (!c.cut) return 0;  // the end
      archive_set_error(a, ECANCELED, "the transfer stopped");
      return -1;
    }
    reader->current_ = std::move(c.pieces.front());
    c.pieces.pop_front();
    c.queued -= reader->current_.size();
    c.changed.notify_all();
    *buffer = reader->current_.data();
    return static_cast<la_ssize_t>(reader->current_.size());
  }

  std::optional<Error> extract() {
    struct archive* a = archive_read_new();
    if (a == nullptr) return workspace_error("reading the returned archive: out of memory");
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    std::optional<Error> failure;
    if (archive_read_open(a, this, nullptr, &Reader::read_piece, nullptr) != ARCHIVE_OK) {
      failure = workspace_error(std::string("reading the returned archive: ") + archive_error_string(a));
    } else {
      failure = members(a);
    }
    archive_read_free(a);
    return failure;
  }

  std::optional<Error> members(struct archive* a) {
    for (;;) {
      struct archive_entry* entry = nullptr;
      const int r = archive_read_next_header(a, &entry);
      if (r == ARCHIVE_EOF) return std::nullopt;
      if (r < ARCHIVE_WARN) return reading_failure(a);
      if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
      const char* raw = archive_entry_pathname(entry);
      if (raw == nullptr) return workspace_error("a member's path: the archive gives it no readable name");
      const std::string name(raw);
      if (session::has_git_component(name)) continue;
      auto parts = session::member_components(name);
      if (!parts) continue;
      // The path written, relative to the local directory: a leading "/"
      // and empty or "." components are not part of it. The globs select by
      // it, the name the caller gets back.
      std::string written;
      for (const std::string_view part : *parts) {
        if (!written.empty()) written += '/';
        written += part;
      }
      bool selected = false;
      for (const auto& glob : globs_) selected = selected || glob.matches(written);
      if (!selected) continue;
      QV_TRY(wrote, write_member(a, entry, name, *parts));
      files_.push_back(DownloadedFile{std::move(written), wrote});
      channel_->written.fetch_add(1);
    }
  }

  Error reading_failure(struct archive* a) {
    const char* text = archive_error_string(a);
    return workspace_error(std::string("reading the returned archive: ") + (text ? text : "unreadable"));
  }

  Error over_members(const std::string& name) const {
    return workspace_error("the download exceeds its " + std::to_string(budget_.members) +
                           "-member budget at " + name +
                           ": it makes no more files and directories than a sync may send up. Narrow the globs, or "
                           "download a smaller directory");
  }
  Error over_bytes(const std::string& name) const {
    return workspace_error("the download exceeds its " + std::to_string(budget_.bytes >> 20) +
                           " MiB budget at " + name +
                           ": it writes no more than download_file or download_tar may bring back. Narrow the globs, "
                           "or download a smaller directory");
  }

  // Where writing one member has got: the directory reached, how many of
  // the member's components lead to it, and the first of them made for it.
  struct MemberDirs {
    Fd dir;
    std::size_t depth = 0;
    std::optional<std::size_t> first_made;
  };

  // Writes one member (see write_member_in). A member refused once
  // directories were made for it takes them away again, deepest first and
  // only while empty: the files that landed before it stay, and so does
  // every directory holding anything.
  Result<std::uint64_t> write_member(struct archive* a, struct archive_entry* entry, const std::string& name,
                                     const std::vector<std::string_view>& parts) {
    MemberDirs at;
    auto wrote = write_member_in(a, entry, name, parts, at);
    if (!wrote.ok() && at.first_made) remove_made(std::move(at), parts);
    return wrote;
  }

  // Climbs from the directory reached back to the first one made, removing
  // each on the way. Its parent is found through "..", so the climb holds
  // two descriptors however deep the path.
  static void remove_made(MemberDirs at, const std::vector<std::string_view>& parts) {
    Fd dir = std::move(at.dir);
    for (std::size_t i = at.depth; i-- > *at.first_made;) {
      Fd parent(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!parent) return;
      if (::unlinkat(parent.get(), std::string(parts[i]).c_str(), AT_REMOVEDIR) != 0) return;
      dir = std::move(parent);
    }
  }

  // Writes one member: its parents opened (created when missing) one by
  // one without following links, its bytes into a temporary beside its
  // name, then renamed into place. The bytes written. Each file written and
  // each directory made counts against the member budget, each file's size
  // against the byte budget, before it is on disk under its name.
  Result<std::uint64_t> write_member_in(struct archive* a, struct archive_entry* entry, const std::string& name,
                                        const std::vector<std::string_view>& parts, MemberDirs& at) {
    auto writing = [&](int e) { return workspace_error("writing " + name + ": " + errno_text(e)); };
    const la_int64_t declared = archive_entry_size(entry);
    const std::uint64_t bytes_left = budget_.bytes - bytes_;
    if (declared > 0 && static_cast<std::uint64_t>(declared) > bytes_left) return over_bytes(name);
    at.dir = Fd(::dup(root_.get()));
    if (!at.dir) return writing(errno);
    Fd& dir = at.dir;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const std::string part(parts[i]);
      bool made_here = false;
      if (::mkdirat(dir.get(), part.c_str(), 0755) == 0) {
        made_here = true;
        if (++made_ > budget_.members) {
          ::unlinkat(dir.get(), part.c_str(), AT_REMOVEDIR);
          return over_members(name);
        }
      } else if (errno != EEXIST) {
        return writing(errno);
      }
      Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        const int e = errno;
        if (made_here) ::unlinkat(dir.get(), part.c_str(), AT_REMOVEDIR);
        struct stat st {};
        if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return workspace_error("writing " + name + ": " + part + " on its path is a symbolic link, which is never followed");
        return writing(e);
      }
      if (made_here && !at.first_made) at.first_made = i;
      dir = std::move(next);
      at.depth = i + 1;
    }
    if (made_ >= budget_.members) return over_members(name);
    const std::string leaf(parts.back());
    std::string temp;
    Fd out;
    for (int attempt = 0; !out; ++attempt) {
      temp = ".quorvel-part-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_) + "-" + leaf.substr(0, 64);
      out = Fd(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out && (errno != EEXIST || attempt > 100)) return writing(errno);
    }
    auto fail = [&](Error e) -> Result<std::uint64_t> {
      ::unlinkat(dir.get(), temp.c_str(), 0);
      return e;
    };
    std::uint64_t size = 0;
    for (;;) {
      const void* block = nullptr;
      size_t length = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(a, &block, &length, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return fail(reading_failure(a));
      if (offset >= 0 && (static_cast<std::uint64_t>(offset) > bytes_left ||
                          length > bytes_left - static_cast<std::uint64_t>(offset)))
        return fail(over_bytes(name));
      const char* data = static_cast<const char*>(block);
      std::size_t done = 0;
      while (done < length) {
        const ssize_t n = ::pwrite(out.get(), data + done, length - done, static_cast<off_t>(offset) + done);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(writing(errno));
        }
        done += static_cast<std::size_t>(n);
      }
      size = std::max<std::uint64_t>(size, static_cast<std::uint64_t>(offset) + length);
    }
    // A sparse member's holes at its end.
    if (declared > 0 && static_cast<std::uint64_t>(declared) > size) {
      if (::ftruncate(out.get(), declared) != 0) return fail(writing(errno));
      size = static_cast<std::uint64_t>(declared);
    }
    // Permission bits only: never setuid, setgid or sticky.
    if (::fchmod(out.get(), archive_entry_perm(entry) & 0777) != 0) return fail(writing(errno));
    if (::close(out.release()) != 0) return fail(writing(errno));
    if (::renameat(dir.get(), temp.c_str(), dir.get(), leaf.c_str()) != 0) return fail(writing(errno));
    ++made_;
    bytes_ += size;
    return size;
  }

  std::shared_ptr<Channel> channel_;
  Fd root_;
  std::vector<session::Glob> globs_;
  UnpackBudget budget_;
  std::vector<DownloadedFile> files_;
  std::string current_;
  std::uint64_t serial_ = 0;
  std::uint64_t made_ = 0;   // files written and directories made
  std::uint64_t bytes_ = 0;  // the sizes of the files written
};

class Unpacker final : public ArchiveSink {
 public:
  Unpacker(Fd root, std::vector<session::Glob> globs, UnpackBudget budget) : channel_(std::make_shared<Channel>()) {
    auto reader = std::make_shared<Reader>(channel_, std::move(root), std::move(globs), budget);
    thread_ = std::thread([reader] { reader->run(); });
  }
  ~Unpacker() override { halt(&Channel::stopped); }

  Result<void> feed(std::string piece) override {
    Channel& c = *channel_;
    std::unique_lock lock(c.mutex);
    c.changed.wait(lock, [&] { return c.done || c.queued < kQueueBytes; });
    if (c.done) {
      if (c.failure) return *c.failure;
      return {};  // the archive ended before its padding: the rest is dropped
    }
    c.queued += piece.size();
    c.pieces.push_back(std::move(piece));
    c.changed.notify_all();
    return {};
  }

  Result<std::vector<DownloadedFile>> finish() override {
    Channel& c = *channel_;
    {
      std::unique_lock lock(c.mutex);
      c.ended = true;
      c.changed.notify_all();
      c.changed.wait(lock, [&] { return c.done; });
    }
    join();
    if (c.failure) return *c.failure;
    return std::move(c.files);
  }

  // The pieces already fed are still read: what arrived whole before the
  // transfer broke lands, however far the reader had got when it broke.
  std::size_t stop() override { return halt(&Channel::cut); }

 private:
  // Raises `how` (cut: read what is queued, then fail; stopped: fail at
  // once) and waits for the reader; the number of files written.
  std::size_t halt(bool Channel::*how) {
    Channel& c = *channel_;
    {
      std::lock_guard lock(c.mutex);
      c.ended = true;
      c.*how = true;
      c.changed.notify_all();
    }
    join();
    return c.written.load();
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<Channel> channel_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ArchiveSink>> make_archive_unpacker(std::filesystem::path local_dir,
                                                           std::vector<session::Glob> globs, UnpackBudget budget) {
  std::error_code ec;
  std::filesystem::create_directories(local_dir, ec);
  if (ec) return workspace_error("writing " + local_dir.string() + ": " + ec.message());
  Fd root(::open(local_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return workspace_error("writing " + local_dir.string() + ": " + errno_text(errno));
  return std::unique_ptr<ArchiveSink>(std::make_unique<Unpacker>(std::move(root), std::move(globs), budget));
}

}  // namespace quorvel::edges
