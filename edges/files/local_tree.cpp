#include "edges/files/local_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "domain/json/utf8.hpp"
#include "edges/crypto/sha256.hpp"
#include "edges/files/fd.hpp"

namespace quorvel::edges {
namespace {

using session::Manifest;

constexpr std::uint64_t kMemberBudget = 100'000;
constexpr std::uint64_t kByteBudget = 536'870'912;
constexpr const char* kSkippedList = R"([".git", "target", "node_modules", ".venv"])";
constexpr std::size_t kHashPiece = 64 * 1024;
// Files are hashed in batches, on a few threads at once; a batch ends at
// this many files or this many directories held open for them.
constexpr std::size_t kBatchFiles = 4096;
constexpr std::size_t kBatchDirs = 256;
constexpr unsigned kHashThreads = 8;

bool never_travels(std::string_view name) {
  return name == ".git" || name == "target" || name == "node_modules" || name == ".venv";
}

Error workspace_error(std::string message) { return Error(ErrorKind::InvalidArg, std::move(message)); }

class Walk {
 public:
  Walk(std::filesystem::path root, bool hash) : root_(std::move(root)), hash_(hash) {}

  Result<Manifest> run() {
    Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return reading(root_.string(), errno);
    auto walked = walk(std::move(dir), "");
    if (!walked.ok()) return std::move(walked).error();
    auto hashed = flush();
    if (!hashed.ok()) return std::move(hashed).error();
    return std::move(manifest_);
  }

 private:
  Error reading(const std::string& path, int e) { return workspace_error("reading " + path + ": " + std::strerror(e)); }
  std::string shown(const std::string& rel) const { return (root_ / rel).string(); }

  // One file to hash: its directory (held open), its name, its path.
  struct Job {
    std::shared_ptr<Fd> dir;
    std::string name;
    std::string rel;
    std::optional<Result<std::string>> digest;
  };

  // Hashes the pending files on a few threads, then records them in walk
  // order; the first failure in that order is the walk's.
  Result<void> flush() {
    if (jobs_.empty()) return {};
    const unsigned threads = std::clamp<unsigned>(static_cast<unsigned>(jobs_.size() / 16), 1u,
                                                  std::min(kHashThreads, std::max(1u, std::thread::hardware_concurrency())));
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      std::vector<char> buffer(kHashPiece);
      for (std::size_t i = next++; i < jobs_.size(); i = next++)
        jobs_[i].digest = hash(jobs_[i].dir->get(), jobs_[i].name, jobs_[i].rel, buffer);
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (auto& helper : helpers) helper.join();
    for (Job& job : jobs_) {
      if (!job.digest->ok()) return std::move(*job.digest).error();
      manifest_.files.emplace(std::move(job.rel), std::move(*job.digest).value());
    }
    jobs_.clear();
    dirs_held_ = 0;
    return {};
  }

  Result<void> walk(Fd owned, const std::string& prefix) {
    auto dir = std::make_shared<Fd>(std::move(owned));
    std::vector<std::string> names;
    {
      DIR* listing = ::fdopendir(::dup(dir->get()));
      if (listing == nullptr) return reading(shown(prefix), errno);
      errno = 0;
      while (struct dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
      }
      const int e = errno;
      ::closedir(listing);
      if (e != 0) return reading(shown(prefix), e);
    }
    for (const std::string& name : names) {
      if (never_travels(name)) continue;
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      struct stat st {};
      if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return reading(shown(rel), errno);
      const bool file = S_ISREG(st.st_mode), folder = S_ISDIR(st.st_mode), link = S_ISLNK(st.st_mode);
      if (!file && !folder && !link) continue;
      if (file) {
        bytes_ += static_cast<std::uint64_t>(st.st_size);
        if (bytes_ > kByteBudget)
          return workspace_error("the tree exceeds the 512 MiB upload budget at " + shown(rel) +
                                 ": the daemon refuses larger bodies. Move build output aside, or run against a "
                                 "smaller directory (" + kSkippedList + " are already skipped)");
      }
      if (members_ >= kMemberBudget)
        return workspace_error("the tree exceeds the 100000-member upload budget at " + shown(rel) +
                               ": the daemon refuses larger archives (" + kSkippedList + " are already skipped)");
      ++members_;
      if (folder) {
        manifest_.dirs.insert(rel);
        Fd sub(::openat(dir->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return reading(shown(rel), errno);
        auto walked = walk(std::move(sub), rel);
        if (!walked.ok()) return walked;
      } else if (link) {
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        for (;;) {
          const ssize_t n = ::readlinkat(dir->get(), name.c_str(), target.data(), target.size());
          if (n < 0) return workspace_error("reading link " + shown(rel) + ": " + std::strerror(errno));
          if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
          }
          target.resize(target.size() * 2);
        }
        manifest_.symlinks.emplace(rel, json::lossy_text_prefix(target, static_cast<std::size_t>(-1)));
      } else if (!hash_) {
        manifest_.files.emplace(rel, std::string());
      } else {
        if (jobs_.empty() || jobs_.back().dir != dir) ++dirs_held_;
        jobs_.push_back(Job{dir, name, rel, std::nullopt});
        if (jobs_.size() >= kBatchFiles || dirs_held_ >= kBatchDirs) {
          auto hashed = flush();
          if (!hashed.ok()) return hashed;
        }
      }
    }
    return {};
  }

  // Safe on any thread: it touches nothing of the walk but `buffer`.
  Result<std::string> hash(int dir, const std::string& name, const std::string& rel, std::vector<char>& buffer) const {
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return workspace_error("reading " + shown(rel) + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return workspace_error("reading " + shown(rel) + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return workspace_error("reading " + shown(rel) + ": it is no longer a regular file");
    Sha256 sha;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return workspace_error("hashing " + shown(rel) + ": " + std::strerror(errno));
      }
      if (n == 0) break;
      sha.update(buffer.data(), static_cast<std::size_t>(n));
    }
    return sha.hex();
  }

  std::filesystem::path root_;
  bool hash_;
  std::vector<Job> jobs_;
  std::size_t dirs_held_ = 0;
  Manifest manifest_;
  std::uint64_t members_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace

Result<Manifest> scan_tree(const std::filesystem::path& root, bool hash) { return Walk(root, hash).run(); }

}  // namespace quorvel::edges
