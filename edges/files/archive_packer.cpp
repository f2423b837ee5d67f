#include "edges/files/archive_packer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "domain/session/sync_plan.hpp"
#include "edges/crypto/sha256.hpp"
#include "edges/files/fd.hpp"

namespace quorvel::edges {
namespace {

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kSendPiece = 1 << 20;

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

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

class Packer {
 public:
  Packer(std::filesystem::path root, struct archive* a, StatCache* seen)
      : root_(std::move(root)), a_(a), seen_(seen), started_(wall_clock_ns()) {}

  Result<void> add(const std::string& rel, PackedArchive& out) {
    auto failed = [&](std::string why) { return workspace_error("packing " + rel + ": " + why); };
    const std::size_t slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    auto opened = parent_dir(parent);
    if (!opened.ok()) return failed(opened.error().message());
    const Fd& dir = *opened.value();
    struct stat st {};
    if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(std::strerror(errno));
    std::unique_ptr<struct archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), rel.c_str());
    Fd file;
    if (S_ISREG(st.st_mode)) {
      file = Fd(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file) return failed(std::strerror(errno));
      if (::fstat(file.get(), &st) != 0) return failed(std::strerror(errno));
      if (!S_ISREG(st.st_mode)) return failed("it is no longer a regular file");
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlinkat(dir.get(), leaf.c_str(), target.data(), target.size());
      if (n < 0) return failed(std::strerror(errno));
      target.resize(static_cast<std::size_t>(n));
      archive_entry_set_symlink(entry.get(), target.c_str());
    } else if (!S_ISDIR(st.st_mode)) {
      return failed("it is no longer a file, a directory or a link");
    }
    archive_entry_copy_stat(entry.get(), &st);
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(entry.get(), 0);
    if (archive_write_header(a_, entry.get()) < ARCHIVE_WARN) return failed(archive_error_string(a_));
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
      if (archive_write_data(a_, buffer.data(), static_cast<std::size_t>(n)) < 0) return failed(archive_error_string(a_));
      packed += static_cast<std::uint64_t>(n);
    }
    if (packed != size) return failed("the file shrank while it was packed");
    std::string digest = sha.hex();
    if (seen_) seen_->remember(rel, RememberedDigest{stamp_of(st), started_, digest});
    out.digests.emplace(rel, std::move(digest));
    return {};
  }

 private:
  // The directory holding members under `parent`, reached from the root one
  // component at a time without following links; members come in path
  // order, so the last one opened is kept for the next.
  Result<const Fd*> parent_dir(const std::string& parent) {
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

  std::filesystem::path root_;
  struct archive* a_;
  StatCache* seen_;
  std::int64_t started_;
  std::vector<char> buffer_ = std::vector<char>(kPiece);  // one for every file
  bool cached_ = false;
  std::string cached_parent_;
  Fd cached_dir_;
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

}  // namespace

Result<PackedArchive> pack_members(const std::filesystem::path& root, std::vector<std::string> members,
                                   StatCache* seen) {
  std::sort(members.begin(), members.end(), [](const std::string& a, const std::string& b) {
    return session::component_less(a, b);
  });
  auto scratch = scratch_file();
  if (!scratch.ok()) return std::move(scratch).error();
  auto fd = std::make_shared<Fd>(std::move(scratch).value());
  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_write_new());
  archive_write_set_format_gnutar(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_fd(a.get(), fd->get()) != ARCHIVE_OK)
    return workspace_error(std::string("finishing the archive: ") + archive_error_string(a.get()));
  PackedArchive out;
  Packer packer(root, a.get(), seen);
  for (const std::string& rel : members) {
    auto added = packer.add(rel, out);
    if (!added.ok()) return std::move(added).error();
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return workspace_error(std::string("finishing the archive: ") + archive_error_string(a.get()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return workspace_error(std::string("finishing the archive: ") + std::strerror(errno));
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.body = std::make_shared<FileSource>(fd, out.size);
  return out;
}

}  // namespace quorvel::edges
