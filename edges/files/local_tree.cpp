#include "edges/files/local_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "domain/json/utf8.hpp"
#include "domain/session/sync_plan.hpp"
#include "domain/session/tree_budgets.hpp"
#include "domain/text.hpp"
#include "edges/crypto/sha256.hpp"
#include "edges/files/fd.hpp"
#include "edges/files/stat_cache.hpp"

namespace quorvel::edges {
namespace {

using session::Manifest;

constexpr std::uint64_t kMemberBudget = session::kTreeMemberBudget;
constexpr std::uint64_t kByteBudget = session::kTreeByteBudget;
constexpr const char* kSkippedList = R"([".git", "target", "node_modules", ".venv"])";
constexpr std::size_t kHashPiece = 64 * 1024;
// The listing runs on a few threads, one directory at a time each; past this
// many directories waiting (each holds its descriptor) a thread lists the
// next one itself rather than queue it.
constexpr unsigned kWalkThreads = 8;
constexpr std::size_t kQueuedDirs = 256;

bool never_travels(std::string_view name) {
  return name == ".git" || name == "target" || name == "node_modules" || name == ".venv";
}

Error workspace_error(std::string message) { return Error(ErrorKind::InvalidArg, std::move(message)); }

struct Node;

// What the listing of a directory found at one of its names.
struct Found {
  enum class Kind { Failed, File, Dir, Link };
  std::string name;
  Kind kind = Kind::Failed;
  std::uint64_t size = 0;
  std::string failure;  // why the entry cannot be recorded, the walk's error at it
  std::string text;     // a link's target; a file's digest, empty until taken
  // A file's manifest entry, made where it was listed once its digest is
  // known (the digest moved into it), to be linked into the manifest; and
  // the digest's bytes, for `seen`.
  std::map<std::string, std::string>::node_type entry;
  std::uint8_t digest[32];
  bool has_digest = false;
  FileStamp stamp;      // a file's, as its digest was taken
  std::int64_t hashed_at = 0;
  std::unique_ptr<Node> child;  // a directory's, when it opened
};

struct Node {
  bool listed = false;
  std::string failure;  // the listing's own
  std::vector<Found> found;
  std::vector<std::uint32_t> order;  // of `found`, in the order of their paths, made by the listing
};

// The walk lists directories on a few threads into a tree of Nodes, hashing
// the files whose remembered digest cannot be trusted as it goes; then it
// goes over the tree in the order of a walk by one thread (each directory's
// names as it lists them, a directory's contents right after it), where the
// budgets are checked and the first failure met is the walk's. The listing
// stops early once the budgets are exceeded; what it left is then listed or
// hashed in the second step, when met.
//
// The remembered digests are loaded on the calling thread while the other
// threads start listing; a thread that has stat-ed a directory's entries
// waits for them, if it must, before it checks the files it found there.
class Walk {
 public:
  Walk(std::filesystem::path root, bool hash, const std::function<const StatCache*()>& load, StatCache* seen)
      : root_(std::move(root)), hash_(hash), load_(load), seen_(seen) {}

  Result<Manifest> run() {
    started_ = wall_clock_ns();
    Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return reading(root_.string(), errno);
    Node top;
    queue_.push_back(Pending{std::move(dir), std::string(), &top});
    {
      const unsigned threads = std::min(kWalkThreads, std::max(1u, std::thread::hardware_concurrency()));
      std::vector<std::jthread> helpers;
      helpers.reserve(threads);
      for (unsigned t = 1; t < threads; ++t) {
        // A thread the system will not start leaves the work to the others
        // (this one at least).
        try {
          helpers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          break;
        }
      }
      // Should the load fail, the other threads stop listing, are told the
      // load is over and are joined as the failure leaves.
      try {
        if (hash_ && load_) known_ = load_();
      } catch (...) {
        stop_ = true;
        loaded();
        throw;
      }
      loaded();
      work();
    }
    auto walked = replay(top, "");
    if (!walked.ok()) return std::move(walked).error();
    emit(top, "");
    return std::move(manifest_);
  }

 private:
  struct Pending {
    Fd dir;
    std::string prefix;
    Node* node;
  };

  Error reading(const std::string& path, int e) const {
    return workspace_error("reading " + path + ": " + std::strerror(e));
  }
  std::string shown(const std::string& rel) const { return (root_ / rel).string(); }
  static std::string joined(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "/" + name;
  }

  void work() {
    std::vector<char> buffer(kHashPiece);
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [this] { return !queue_.empty() || busy_ == 0; });
      if (queue_.empty()) return;
      Pending next = std::move(queue_.back());
      queue_.pop_back();
      ++busy_;
      lock.unlock();
      if (!stop_) {
        try {
          list(next.dir, next.prefix, *next.node, buffer, /*shared=*/true);
        } catch (const std::exception& e) {
          next.node->failure = "reading " + shown(next.prefix) + ": " + e.what();
          next.node->listed = true;
        }
      }
      next.dir.reset();
      lock.lock();
      if (--busy_ == 0 && queue_.empty()) ready_.notify_all();
    }
  }

  // Lists one directory into `node`. Shared: the walk's threads run, so
  // subdirectories are queued and the listing stops once over budget;
  // otherwise subdirectories are left unlisted and files are hashed only as
  // the second step meets them, after their budget checks.
  void list(const Fd& dir, const std::string& prefix, Node& node, std::vector<char>& buffer, bool shared) {
    node.listed = true;
    std::vector<Listed> names;
    if (const int e = read_names(dir.get(), buffer, names); e != 0) {
      node.failure = reading(shown(prefix), e).message();
      return;
    }
    node.found.reserve(names.size());
    std::vector<std::size_t> files;  // where in `found`, checked once every entry is stat-ed
    for (Listed& name : names) {
      Found f;
      f.name = std::move(name.name);
      auto rel = [&] { return joined(prefix, f.name); };  // made only where needed
      // Every name on the way to it passed, so the name alone decides for
      // the path (and where it is, for the manifest's own name).
      if (const auto why = session::why_sync_cannot_carry_entry(prefix, f.name)) {
        f.failure = "the tree holds " + quote_bytes(shown(rel())) +
                    ", whose name sync could send but never remove from the guest: " + std::string(*why) +
                    ". Rename it, or move it out of the tree";
        node.found.push_back(std::move(f));
        continue;
      }
      // A directory, as listed, is opened without a stat of its own; one
      // that cannot be opened is stat-ed as any other entry.
      Fd sub;
      if (name.type == DT_DIR) sub = open_dir(dir.get(), f.name);
      struct stat st {};
      if (sub) {
        f.kind = Found::Kind::Dir;
      } else if (::fstatat(dir.get(), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        f.failure = reading(shown(rel()), errno).message();
        node.found.push_back(std::move(f));
        continue;
      } else if (S_ISREG(st.st_mode)) {
        f.kind = Found::Kind::File;
      } else if (S_ISDIR(st.st_mode)) {
        f.kind = Found::Kind::Dir;
      } else if (S_ISLNK(st.st_mode)) {
        f.kind = Found::Kind::Link;
      } else {
        continue;
      }
      if (shared) {
        const std::uint64_t bytes = f.kind == Found::Kind::File ? static_cast<std::uint64_t>(st.st_size) : 0;
        if (members_seen_.fetch_add(1) + 1 > kMemberBudget || bytes_seen_.fetch_add(bytes) + bytes > kByteBudget)
          stop_ = true;
      }
      if (f.kind == Found::Kind::Dir) {
        if (!sub) sub = open_dir(dir.get(), f.name);
        if (!sub) {
          f.failure = reading(shown(rel()), errno).message();
        } else {
          f.child = std::make_unique<Node>();
          if (shared && !stop_) descend(std::move(sub), rel(), *f.child, buffer);
        }
      } else if (f.kind == Found::Kind::Link) {
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        for (;;) {
          const ssize_t n = ::readlinkat(dir.get(), f.name.c_str(), target.data(), target.size());
          if (n < 0) {
            f.failure = "reading link " + shown(rel()) + ": " + std::strerror(errno);
            break;
          }
          if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            f.text = std::move(target);
            break;
          }
          target.resize(target.size() * 2);
        }
      } else {
        f.size = static_cast<std::uint64_t>(st.st_size);
        f.stamp = stamp_of(st);
        files.push_back(node.found.size());
      }
      node.found.push_back(std::move(f));
    }
    sort(node);
    if (files.empty()) return;
    const StatCache* known = hash_ ? remembered() : nullptr;
    for (const std::size_t at : files) {
      Found& f = node.found[at];
      std::string rel = joined(prefix, f.name);
      if (hash_) {
        auto trusted = known ? known->trusted(rel, f.stamp, f.digest) : std::nullopt;
        if (trusted) {
          f.text = std::move(trusted->digest);
          f.hashed_at = trusted->hashed_at_ns;
          f.has_digest = true;
        } else if (shared && !stop_) {
          hash(dir.get(), rel, f, buffer);
        }
        if (f.text.empty()) continue;
        if (!f.has_digest) f.has_digest = digest_from_hex(f.text, f.digest);
      }
      std::map<std::string, std::string> one;
      one.emplace(std::move(rel), std::move(f.text));
      f.entry = one.extract(one.begin());
    }
  }

  void loaded() {
    {
      std::lock_guard lock(mu_);
      loaded_ = true;
    }
    loaded_cv_.notify_all();
  }

  // The remembered digests, once loaded.
  const StatCache* remembered() {
    if (!loaded_.load(std::memory_order_acquire)) {
      std::unique_lock lock(mu_);
      loaded_cv_.wait(lock, [this] { return loaded_.load(std::memory_order_relaxed); });
    }
    return known_;
  }

  struct Listed {
    std::string name;
    unsigned char type;  // as the listing gives it, DT_UNKNOWN when it gives none
  };

  // The names in the directory open at `dir` but those the walk leaves out,
  // read in batches as large as `buffer`; 0, or why they could not be read.
  static int read_names(int dir, std::vector<char>& buffer, std::vector<Listed>& names) {
    for (;;) {
      const long got = ::syscall(SYS_getdents64, dir, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno;
      if (got == 0) return 0;
      for (long at = 0; at < got;) {
        // struct linux_dirent64: inode, offset, the record's length, type, then the name.
        constexpr std::size_t kLength = 16, kType = 18, kName = 19;
        const char* entry = buffer.data() + at;
        std::uint16_t length;
        std::memcpy(&length, entry + kLength, sizeof length);
        const std::string_view name(entry + kName);
        if (name != "." && name != ".." && !never_travels(name))
          names.push_back(Listed{std::string(name), static_cast<unsigned char>(entry[kType])});
        at += length;
      }
    }
  }

  static Fd open_dir(int dir, const std::string& name) {
    return Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }

  // A subdirectory to list: queued for the walk's threads, or listed here
  // when enough are waiting already.
  void descend(Fd sub, const std::string& rel, Node& child, std::vector<char>& buffer) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() < kQueuedDirs) {
        queue_.push_back(Pending{std::move(sub), rel, &child});
        ready_.notify_one();
        return;
      }
    }
    list(sub, rel, child, buffer, /*shared=*/true);
  }

  // The directory at `rel`, reached from the root one component at a time
  // without following links.
  Result<Fd> open_below(const std::string& rel) const {
    Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return reading(root_.string(), errno);
    std::size_t start = 0;
    while (start < rel.size()) {
      std::size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      const std::string part = rel.substr(start, end - start);
      Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return reading(shown(rel), errno);
      dir = std::move(next);
      start = end + 1;
    }
    return dir;
  }

  // The tree in walk order into the manifest.
  Result<void> replay(Node& node, const std::string& prefix) {
    std::optional<Fd> dir;
    auto opened = [&]() -> Result<int> {
      if (!dir) {
        auto got = open_below(prefix);
        if (!got.ok()) return std::move(got).error();
        dir = std::move(got).value();
      }
      return dir->get();
    };
    if (!node.listed) {
      auto fd = opened();
      if (!fd.ok()) return std::move(fd).error();
      list(*dir, prefix, node, buffer_, /*shared=*/false);
    }
    if (!node.failure.empty()) return workspace_error(node.failure);
    for (Found& f : node.found) {
      // Made only where it is needed: most entries need none.
      auto rel = [&] { return joined(prefix, f.name); };
      if (f.kind == Found::Kind::Failed) return workspace_error(f.failure);
      if (f.kind == Found::Kind::File) {
        bytes_ += f.size;
        if (bytes_ > kByteBudget)
          return workspace_error("the tree exceeds the 512 MiB upload budget at " + shown(rel()) +
                                 ": the daemon refuses larger bodies. Move build output aside, or run against a "
                                 "smaller directory (" + kSkippedList + " are already skipped)");
      }
      if (members_ >= kMemberBudget)
        return workspace_error("the tree exceeds the 100000-member upload budget at " + shown(rel()) +
                               ": the daemon refuses larger archives (" + kSkippedList + " are already skipped)");
      ++members_;
      if (f.kind == Found::Kind::Dir) {
        if (!f.failure.empty()) return workspace_error(f.failure);
        auto walked = replay(*f.child, rel());
        if (!walked.ok()) return walked;
      } else if (f.kind == Found::Kind::Link) {
        if (!f.failure.empty()) return workspace_error(f.failure);
      } else if (hash_) {
        if (f.failure.empty() && !f.entry && f.text.empty()) {
          // Left by a listing that stopped early.
          auto fd = opened();
          if (!fd.ok()) return std::move(fd).error();
          hash(fd.value(), rel(), f, buffer_);
        }
        if (!f.failure.empty()) return workspace_error(f.failure);
      }
    }
    return {};
  }

  // Whether `a`'s path sorts before its sibling `b`'s, a directory's name
  // counting as ending in a slash (as the paths below it do).
  static bool sorts_before(const Found* a, const Found* b) {
    auto at = [](const Found& f, std::size_t i) -> int {
      if (i < f.name.size()) return static_cast<unsigned char>(f.name[i]);
      return i == f.name.size() && f.kind == Found::Kind::Dir ? '/' : -1;
    };
    for (std::size_t i = 0;; ++i) {
      const int x = at(*a, i), y = at(*b, i);
      if (x != y) return x < y;
      if (x < 0) return false;
    }
  }

  // The order of a listed directory's entries, as emit takes them.
  static void sort(Node& node) {
    node.order.resize(node.found.size());
    for (std::uint32_t i = 0; i < node.order.size(); ++i) node.order[i] = i;
    std::sort(node.order.begin(), node.order.end(),
              [&node](std::uint32_t a, std::uint32_t b) { return sorts_before(&node.found[a], &node.found[b]); });
  }

  // The tree, walked whole, into the manifest and `seen`: each directory's
  // entries in the order of their paths, so the files and links come in
  // path order and are put at the end of their maps rather than searched
  // for a place (a directory named like the start of a sibling's name may
  // still come after it; it is then put where it belongs).
  void emit(Node& node, const std::string& prefix) {
    for (const std::uint32_t at : node.order) {
      Found* f = &node.found[at];
      if (f->entry) {
        if (hash_ && seen_ && f->has_digest) seen_->remember(f->entry.key(), f->stamp, f->hashed_at, f->digest);
        manifest_.files.insert(manifest_.files.end(), std::move(f->entry));
        continue;
      }
      std::string rel = joined(prefix, f->name);
      if (f->kind == Found::Kind::Dir) {
        manifest_.dirs.emplace_hint(manifest_.dirs.end(), rel);
        emit(*f->child, rel);
      } else if (f->kind == Found::Kind::Link) {
        manifest_.symlinks.emplace_hint(manifest_.symlinks.end(), std::move(rel),
                                        json::lossy_text_prefix(f->text, static_cast<std::size_t>(-1)));
      } else if (!hash_) {
        manifest_.files.emplace_hint(manifest_.files.end(), std::move(rel), std::string());
      } else {
        if (seen_) seen_->remember(rel, f->stamp, f->hashed_at, f->text);
        manifest_.files.emplace_hint(manifest_.files.end(), std::move(rel), std::move(f->text));
      }
    }
  }

  // Safe on any thread: it touches nothing of the walk but `f` and `buffer`.
  void hash(int dir, const std::string& rel, Found& f, std::vector<char>& buffer) const {
    Fd fd(::openat(dir, f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      f.failure = "reading " + shown(rel) + ": " + std::strerror(errno);
      return;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      f.failure = "reading " + shown(rel) + ": " + std::strerror(errno);
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      f.failure = "reading " + shown(rel) + ": it is no longer a regular file";
      return;
    }
    Sha256 sha;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        f.failure = "hashing " + shown(rel) + ": " + std::strerror(errno);
        return;
      }
      if (n == 0) break;
      sha.update(buffer.data(), static_cast<std::size_t>(n));
    }
    f.text = sha.hex();
    f.stamp = stamp_of(st);
    f.hashed_at = started_;
  }

  std::filesystem::path root_;
  bool hash_;
  const std::function<const StatCache*()>& load_;
  const StatCache* known_ = nullptr;  // set before loaded_
  StatCache* seen_;
  std::int64_t started_ = 0;

  std::mutex mu_;
  std::condition_variable ready_;
  std::atomic<bool> loaded_{false};
  std::condition_variable loaded_cv_;
  std::vector<Pending> queue_;
  unsigned busy_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> members_seen_{0};
  std::atomic<std::uint64_t> bytes_seen_{0};

  std::vector<char> buffer_ = std::vector<char>(kHashPiece);
  Manifest manifest_;
  std::uint64_t members_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace

Result<Manifest> scan_tree(const std::filesystem::path& root, bool hash, const StatCache* known, StatCache* seen) {
  return scan_tree(root, hash, std::function<const StatCache*()>([known] { return known; }), seen);
}

Result<Manifest> scan_tree(const std::filesystem::path& root, bool hash, const std::function<const StatCache*()>& load,
                           StatCache* seen) {
  return Walk(root, hash, load, seen).run();
}

}  // namespace quorvel::edges
