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
#include <deque>
#include <mutex>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "domain/hex.hpp"
#include "domain/json/utf8.hpp"
#include "domain/result.hpp"
#include "domain/session/sync_plan.hpp"
#include "domain/session/tree_budgets.hpp"
#include "domain/text.hpp"
#include "edges/crypto/sha256.hpp"
#include "edges/files/fd.hpp"
#include "edges/files/stat_cache.hpp"

namespace quorvel::edges {
namespace {

using session::Manifest;
using Kind = session::TreeShape::Kind;

constexpr std::uint64_t kMemberBudget = session::kTreeMemberBudget;
constexpr std::uint64_t kByteBudget = session::kTreeByteBudget;
constexpr const char* kSkippedList = R"([".git", "target", "node_modules", ".venv"])";
constexpr std::size_t kHashPiece = 64 * 1024;
// The listing runs on a few threads, one directory at a time each; past this
// many directories waiting (each holds its descriptor) a thread lists the
// next one itself rather than queue it. Few are held: a descriptor table
// that must grow while other threads of the process run waits for an RCU
// grace period in the kernel (10-30 ms, every thread that opens a file
// stalled meanwhile), and a fresh process's table holds 64.
constexpr unsigned kWalkThreads = 8;
constexpr std::size_t kQueuedDirs = 16;
// From this many files on, the manifest, the shape and the remembered
// digests are each filled on a thread of its own.
constexpr std::size_t kEmitApartFiles = 2048;
// A directory of more entries than this has them stat-ed (and its files
// checked against the remembered digests) in runs of about this many, by
// whichever of the walk's threads are free, rather than by one thread alone:
// each run as soon as it is listed, while the listing goes on.
constexpr std::size_t kEntriesPerRun = 2048;

bool never_travels(std::string_view name) {
  return name == ".git" || name == "target" || name == "node_modules" || name == ".venv";
}

Error workspace_error(std::string message) { return Error(ErrorKind::InvalidArg, std::move(message)); }

// What the listing of a directory found at one of its names, compact: a
// tree of a hundred thousand entries is held whole until it is replayed.
struct Item {
  enum class Kind : std::uint8_t { Failed, File, Dir, Link };
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::uint32_t name_at = 0;  // in the node's names, each ended by a NUL
  std::uint16_t name_size = 0;
  Kind kind = Kind::Failed;
  // A directory or link that cannot be recorded: its text is the walk's
  // error at it (a failed entry's text always is).
  bool failed = false;
  // A directory's child; a link's target or a failure's message among the
  // texts; a file's facts, when hashing.
  std::uint32_t extra = kNone;
  std::uint64_t size = 0;  // a file's
};

// A file's digest as the walk took it (or found it remembered), when hashing.
struct FileFacts {
  FileStamp stamp;  // as its digest was taken
  std::int64_t hashed_at = 0;
  std::uint8_t digest[32];
  bool has_digest = false;
  std::uint32_t failure = Item::kNone;  // among the texts
};

struct Node {
  bool listed = false;
  std::string failure;  // the listing's own
  std::string names;
  std::vector<Item> items;  // as the listing gave them
  std::vector<std::uint32_t> order;  // of the items, in the order of their paths
  std::vector<FileFacts> files;
  std::vector<std::string> texts;
  std::vector<std::unique_ptr<Node>> children;
  // The passes of the emission done with it. Counted only once the tree
  // is whole, so a node moved while it is built starts its count anew.
  struct PassCount {
    std::atomic<unsigned> n{0};
    PassCount() = default;
    PassCount(PassCount&&) noexcept {}
    PassCount& operator=(PassCount&&) noexcept { return *this; }
  } passes_out;

  std::string_view name(const Item& item) const { return {names.data() + item.name_at, item.name_size}; }
  const char* c_name(const Item& item) const { return names.data() + item.name_at; }
  std::uint32_t text(std::string value) {
    texts.push_back(std::move(value));
    return static_cast<std::uint32_t>(texts.size() - 1);
  }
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
// threads start listing. A directory whose entries were stat-ed before
// they are in has its files checked by a job of the walk once they are
// (its listing goes on meanwhile); only the runs of a large directory wait
// for them.
class Walk {
 public:
  Walk(std::filesystem::path root, bool hash, const std::function<const StatCache*()>& load, StatCache* seen,
       session::TreeShape* shape)
      : root_(std::move(root)), hash_(hash), load_(load), seen_(seen), shape_(shape) {}

  Result<Manifest> run() {
    started_ = wall_clock_ns();
    Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return reading(root_.string(), errno);
    Node top;
    queue_.push_back(Pending{std::move(dir), std::string(), &top, {}});
    dirs_queued_ = 1;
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
    QV_CHECK(replay(top, ""));
    if (shape_) shape_->reserve(members_, names_bytes_);
    if (seen_) seen_->reserve(files_);
    // Room for each file's digest, taken here or set by the packing later.
    manifest_.files.reserve(files_, names_bytes_ + files_ * 64);
    emit_all(top);
    manifest_.files.sort();
    if (shape_) shape_->seal();
    return std::move(manifest_);
  }

 private:
  struct Listed {
    std::uint32_t at;
    std::uint16_t size;
    unsigned char type;  // as the listing gives it, DT_UNKNOWN when it gives none
  };

  struct Pending {
    Fd dir;
    std::string prefix;
    Node* node = nullptr;
    // Instead of a directory: a hand with the runs of a large one.
    std::function<void(std::vector<char>&)> job;
  };

  Error reading(const std::string& path, int e) const {
    return workspace_error("reading " + path + ": " + std::strerror(e));
  }
  std::string shown(std::string_view rel) const { return (root_ / rel).string(); }
  static std::string joined(const std::string& prefix, std::string_view name) {
    std::string rel;
    rel.reserve(prefix.size() + 1 + name.size());
    if (!prefix.empty()) rel.append(prefix).push_back('/');
    rel.append(name);
    return rel;
  }
  // The same made in `room`, kept from entry to entry rather than a string
  // of each.
  static const std::string& joined_in(std::string& room, const std::string& prefix, std::string_view name) {
    room.clear();
    if (!prefix.empty()) room.append(prefix).push_back('/');
    room.append(name);
    return room;
  }

  void work() {
    std::vector<char> buffer(kHashPiece);
    std::unique_lock lock(mu_);
    for (;;) {
      // With nothing left to list, a thread stays for the checks still to
      // be queued when the remembered digests are in.
      ready_.wait(lock, [this] { return !queue_.empty() || (busy_ == 0 && later_.empty()); });
      if (queue_.empty()) return;
      Pending next = std::move(queue_.back());
      queue_.pop_back();
      if (!next.job) --dirs_queued_;
      ++busy_;
      lock.unlock();
      if (next.job) {
        next.job(buffer);
      } else if (!stop_) {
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
    std::vector<Listed> listed;
    bool ended = false;
    const std::size_t enough = shared ? kEntriesPerRun : std::numeric_limits<std::size_t>::max();
    if (const int e = read_names(dir.get(), buffer, node.names, listed, enough, ended); e != 0) {
      node.failure = reading(shown(prefix), e).message();
      return;
    }
    bool files = false;
    if (!ended) {
      take_in_runs(dir, prefix, node, std::move(listed), buffer);  // sorted as its runs come together
    } else {
      files = take(dir, prefix, node, listed, buffer, shared);
      sort(node);
    }
    if (files && !(shared && check_later(prefix, node)))
      check(prefix, node, buffer, shared, [&dir] { return dir.get(); });
  }

  // The entries `listed` (whose names `out` holds) into `out`, each stat-ed;
  // whether files are among them, to be checked against the remembered
  // digests (`check`).
  bool take(const Fd& dir, const std::string& prefix, Node& out, const std::vector<Listed>& listed,
            std::vector<char>& buffer, bool shared) {
    out.items.reserve(listed.size());
    // Room at once for a file's facts per entry: grown by doubling, a
    // directory of a hundred thousand files would hold the old room and the
    // new at the same time.
    if (hash_) out.files.reserve(listed.size());
    bool files = false;  // checked once every entry is stat-ed
    std::string rel;  // made only where needed
    auto path = [&](const Item& item) -> const std::string& { return joined_in(rel, prefix, out.name(item)); };
    for (const Listed& name : listed) {
      Item item;
      item.name_at = name.at;
      item.name_size = name.size;
      // Every name on the way to it passed, so the name alone decides for
      // the path (and where it is, for the manifest's own name).
      if (const auto why = session::why_sync_cannot_carry_entry(prefix, out.name(item))) {
        item.extra = out.text("the tree holds " + quote_bytes(shown(path(item))) +
                              ", whose name sync could send but never remove from the guest: " + std::string(*why) +
                              ". Rename it, or move it out of the tree");
        out.items.push_back(item);
        continue;
      }
      // A directory, as listed, is opened without a stat of its own; one
      // that cannot be opened is stat-ed as any other entry.
      Fd sub;
      if (name.type == DT_DIR) sub = open_dir(dir.get(), out.c_name(item));
      struct stat st {};
      if (sub) {
        item.kind = Item::Kind::Dir;
      } else if (::fstatat(dir.get(), out.c_name(item), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        item.extra = out.text(reading(shown(path(item)), errno).message());
        out.items.push_back(item);
        continue;
      } else if (S_ISREG(st.st_mode)) {
        item.kind = Item::Kind::File;
      } else if (S_ISDIR(st.st_mode)) {
        item.kind = Item::Kind::Dir;
      } else if (S_ISLNK(st.st_mode)) {
        item.kind = Item::Kind::Link;
      } else {
        continue;
      }
      if (shared) {
        const std::uint64_t bytes = item.kind == Item::Kind::File ? static_cast<std::uint64_t>(st.st_size) : 0;
        if (members_seen_.fetch_add(1) + 1 > kMemberBudget || bytes_seen_.fetch_add(bytes) + bytes > kByteBudget)
          stop_ = true;
      }
      if (item.kind == Item::Kind::Dir) {
        if (!sub) sub = open_dir(dir.get(), out.c_name(item));
        if (!sub) {
          item.failed = true;
          item.extra = out.text(reading(shown(path(item)), errno).message());
        } else {
          item.extra = static_cast<std::uint32_t>(out.children.size());
          out.children.push_back(std::make_unique<Node>());
          if (shared && !stop_) descend(std::move(sub), path(item), *out.children.back(), buffer);
        }
      } else if (item.kind == Item::Kind::Link) {
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        for (;;) {
          const ssize_t n = ::readlinkat(dir.get(), out.c_name(item), target.data(), target.size());
          if (n < 0) {
            item.failed = true;
            target = "reading link " + shown(path(item)) + ": " + std::strerror(errno);
            break;
          }
          if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
          }
          target.resize(target.size() * 2);
        }
        item.extra = out.text(std::move(target));
      } else {
        item.size = static_cast<std::uint64_t>(st.st_size);
        if (hash_) {
          item.extra = static_cast<std::uint32_t>(out.files.size());
          out.files.emplace_back().stamp = stamp_of(st);
          files = true;
        }
      }
      out.items.push_back(item);
    }
    return files;
  }

  // The files `take` put into `out`, once `out` is sorted, checked against
  // the remembered digests and, shared, the others hashed in the directory
  // `dir_fd()` gives (-1: left for the second step).
  template <class DirFd>
  void check(const std::string& prefix, Node& out, std::vector<char>& buffer, bool shared, DirFd dir_fd) {
    const StatCache* known = remembered();
    std::string rel;  // made only where needed
    auto path = [&](const Item& item) -> const std::string& { return joined_in(rel, prefix, out.name(item)); };
    // The files in the order of their names, so each is looked for among
    // the remembered digests from where the one before it was found: those
    // are in path order, the files of one directory side by side. Among
    // files, the order of the node's paths (its sort, done by now) is that
    // of their names.
    std::vector<std::uint32_t> in_order;
    in_order.reserve(out.files.size());
    for (const std::uint32_t i : out.order)
      if (out.items[i].kind == Item::Kind::File) in_order.push_back(i);
    std::size_t at = 0;
    for (const std::uint32_t i : in_order) {
      const Item& item = out.items[i];
      FileFacts& facts = out.files[item.extra];
      std::optional<std::int64_t> hashed_at;
      if (known) {
        const std::string& rel = path(item);
        at = known->seek(rel, at);
        hashed_at = known->trusted_at(at, rel, facts.stamp, facts.digest);
      }
      if (hashed_at) {
        facts.hashed_at = *hashed_at;
        facts.has_digest = true;
      } else if (shared && !stop_) {
        if (const int dir = dir_fd(); dir >= 0) hash(dir, out, item, path(item), buffer);
      }
    }
  }

  // Whether the files of `node` are left to a job run once the remembered
  // digests are in: only while they are not. The job opens the directory
  // again if one of its files must be hashed.
  bool check_later(const std::string& prefix, Node& node) {
    if (loaded_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(mu_);
    if (loaded_.load(std::memory_order_relaxed)) return false;
    auto job = [this, prefix, &node](std::vector<char>& buffer) {
      std::optional<Fd> reopened;
      auto dir_fd = [&]() -> int {
        if (!reopened) {
          Result<Fd> dir = open_below(prefix);
          reopened.emplace(dir.ok() ? std::move(dir).value() : Fd());
        }
        return reopened->get();
      };
      try {
        check(prefix, node, buffer, /*shared=*/true, dir_fd);
      } catch (const std::exception& e) {
        node.failure = "reading " + shown(prefix) + ": " + e.what();
      }
    };
    later_.push_back(Pending{Fd(), std::string(), nullptr, std::move(job)});
    return true;
  }

  // A large directory's entries taken in runs as it is listed: this thread
  // lists the rest run by run (`first` is the first run, its names in
  // `node`), and each run, with names of its own, is taken into a part of
  // its own by a hand queued for the walk's other threads, or by this thread
  // once the listing is over. The parts go into the directory's node in the
  // order listed as soon as the runs before them are in, so only the parts
  // of runs taken out of turn are held beside the node. A hand takes runs
  // while there are some listed and leaves when there are none, so no
  // thread of the walk waits on the listing; this thread takes what is left
  // and waits only for runs others have begun.
  void take_in_runs(const Fd& dir, const std::string& prefix, Node& node, std::vector<Listed> first,
                    std::vector<char>& buffer) {
    struct Run {
      Node part;  // its names as listed, then what was taken
      std::vector<Listed> listed;
      Keyed keyed;  // the part's entries in order, once taken
    };
    struct Runs {
      std::mutex mu;  // over what follows, and the node's items, facts, texts and children
      std::condition_variable finished;
      std::deque<Run> runs;  // a run keeps its place as more are listed
      std::size_t next = 0;  // the next to take
      std::size_t done = 0;
      std::size_t put = 0;  // parts in the node
      std::size_t hands = 0;  // queued and still taking runs
      std::vector<char> taken;  // by run
      std::vector<std::uint64_t> keys;  // of the node's items, by place, as the parts are put
      std::vector<std::size_t> ends;  // of each part in the node's order
    };
    // Shared with the hands: one that comes after every run was taken
    // touches nothing else.
    auto runs = std::make_shared<Runs>();
    // Room for a budget's worth of entries at once, as the directory's size
    // is not known until it is listed: a page is touched only as entries
    // arrive, and the arrays are not moved (old and new at once) as they
    // grow.
    node.items.reserve(kMemberBudget);
    if (hash_) node.files.reserve(kMemberBudget);
    runs->keys.reserve(kMemberBudget);
    node.order.reserve(kMemberBudget);
    runs->runs.emplace_back();
    runs->runs.back().part.names = std::move(node.names);
    runs->runs.back().listed = std::move(first);
    runs->taken.push_back(0);
    node.names = std::string();
    // The parts done, in order, into the node (under the lock).
    auto put_in_order = [this, &node, &prefix](Runs& r) {
      try {
        while (r.put < r.runs.size() && r.taken[r.put]) {
          Run& run = r.runs[r.put];
          // The part's order after the node's, and its keys by place.
          const auto items_at = static_cast<std::uint32_t>(node.items.size());
          r.keys.resize(items_at + run.keyed.size());
          for (const auto& [key, at] : run.keyed) {
            r.keys[items_at + at] = key;
            node.order.push_back(items_at + at);
          }
          run.keyed = Keyed();
          put_part(node, run.part);
          r.ends.push_back(node.order.size());
          run.listed = std::vector<Listed>();
          ++r.put;
        }
      } catch (const std::exception& e) {
        if (node.failure.empty()) node.failure = "reading " + shown(prefix) + ": " + e.what();
        r.put = r.runs.size();
      }
    };
    // A hand takes runs until none is left to take; one that was offered
    // then counts itself out, under the same lock, so that a run listed
    // after it stopped is offered a hand again rather than left to the end.
    auto hand = [this, runs, &dir, &prefix, put_in_order](std::vector<char>& buf, bool offered) {
      std::unique_lock lock(runs->mu);
      while (runs->next < runs->runs.size()) {
        const std::size_t at = runs->next++;
        Run& run = runs->runs[at];
        lock.unlock();
        try {
          const bool files = take(dir, prefix, run.part, run.listed, buf, /*shared=*/true);
          run.keyed = sorted_keys(run.part);
          set_order(run.part, run.keyed);
          if (files) check(prefix, run.part, buf, /*shared=*/true, [&dir] { return dir.get(); });
        } catch (const std::exception& e) {
          run.part.failure = "reading " + shown(prefix) + ": " + e.what();
        }
        lock.lock();
        runs->taken[at] = 1;
        ++runs->done;
        put_in_order(*runs);
        runs->finished.notify_all();
      }
      if (offered) --runs->hands;
    };
    // A run listed: taken by a hand of its own while the walk has threads
    // to spare for it.
    auto offer = [this, runs, &hand] {
      {
        std::lock_guard lock(runs->mu);
        if (runs->hands + 1 >= kWalkThreads) return;
        ++runs->hands;
      }
      {
        std::lock_guard lock(mu_);
        queue_.push_back(Pending{Fd(), std::string(), nullptr, [hand](std::vector<char>& buf) { hand(buf, true); }});
      }
      ready_.notify_one();
    };
    offer();
    int failed = 0;
    // Listed to its end even past the budgets: the second step finds where
    // they were crossed in the order of the walk.
    for (bool ended = false; !ended && failed == 0;) {
      Run run;
      failed = read_names(dir.get(), buffer, run.part.names, run.listed, kEntriesPerRun, ended);
      if (failed != 0 || run.listed.empty()) break;
      {
        std::lock_guard lock(runs->mu);
        runs->runs.push_back(std::move(run));
        runs->taken.push_back(0);
      }
      offer();
    }
    hand(buffer, false);
    std::unique_lock lock(runs->mu);
    runs->finished.wait(lock, [&] { return runs->done == runs->runs.size(); });
    put_in_order(*runs);
    merge_parts(node, runs->keys, runs->ends);
    runs->keys = std::vector<std::uint64_t>();
    // A listing cut short by a failure fails the directory, as one that
    // could not be listed at all.
    if (failed != 0) node.failure = reading(shown(prefix), failed).message();
  }

  // One part of a large directory into its node, after those before it:
  // its names, texts, facts and children after the node's, and let go of.
  static void put_part(Node& node, Node& part) {
    if (!part.failure.empty() && node.failure.empty()) node.failure = std::move(part.failure);
    const auto names_at = static_cast<std::uint32_t>(node.names.size());
    node.names.append(part.names);
    const auto texts_at = static_cast<std::uint32_t>(node.texts.size());
    const auto files_at = static_cast<std::uint32_t>(node.files.size());
    const auto children_at = static_cast<std::uint32_t>(node.children.size());
    for (Item item : part.items) {
      item.name_at += names_at;
      if (item.extra != Item::kNone) {
        if (item.kind == Item::Kind::File) {
          item.extra += files_at;
        } else if (item.kind == Item::Kind::Dir && !item.failed) {
          item.extra += children_at;
        } else {
          item.extra += texts_at;
        }
      }
      node.items.push_back(item);
    }
    for (FileFacts& facts : part.files) {
      if (facts.failure != Item::kNone) facts.failure += texts_at;
      node.files.push_back(facts);
    }
    for (std::string& text : part.texts) node.texts.push_back(std::move(text));
    for (auto& child : part.children) node.children.push_back(std::move(child));
    part = Node();
  }

  // The remembered digests are in: the checks left for them are queued.
  void loaded() {
    {
      std::lock_guard lock(mu_);
      loaded_ = true;
      for (Pending& job : later_) queue_.push_back(std::move(job));
      later_.clear();
    }
    loaded_cv_.notify_all();
    ready_.notify_all();
  }

  // The remembered digests, once loaded.
  const StatCache* remembered() {
    if (!loaded_.load(std::memory_order_acquire)) {
      std::unique_lock lock(mu_);
      loaded_cv_.wait(lock, [this] { return loaded_.load(std::memory_order_relaxed); });
    }
    return known_;
  }

  // The names in the directory open at `dir` but those the walk leaves out,
  // from where its listing stands until its end (`ended` then set) or until
  // at least `enough` are in `listed`; read in batches as large as `buffer`
  // into `names`, each ended by a NUL. 0, or why they could not be read.
  static int read_names(int dir, std::vector<char>& buffer, std::string& names, std::vector<Listed>& listed,
                        std::size_t enough, bool& ended) {
    ended = false;
    for (;;) {
      if (listed.size() >= enough) return 0;
      const long got = ::syscall(SYS_getdents64, dir, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno;
      if (got == 0) {
        ended = true;
        return 0;
      }
      for (long at = 0; at < got;) {
        // struct linux_dirent64: inode, offset, the record's length, type, then the name.
        constexpr std::size_t kLength = 16, kType = 18, kName = 19;
        const char* entry = buffer.data() + at;
        std::uint16_t length;
        std::memcpy(&length, entry + kLength, sizeof length);
        const std::string_view name(entry + kName);
        if (name != "." && name != ".." && !never_travels(name)) {
          listed.push_back(Listed{static_cast<std::uint32_t>(names.size()), static_cast<std::uint16_t>(name.size()),
                                  static_cast<unsigned char>(entry[kType])});
          names.append(name).push_back('\0');
        }
        at += length;
      }
    }
  }

  static Fd open_dir(int dir, const char* name) {
    return Fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }

  // A subdirectory to list: queued for the walk's threads, or listed here
  // when enough are waiting already.
  void descend(Fd sub, const std::string& rel, Node& child, std::vector<char>& buffer) {
    {
      std::lock_guard lock(mu_);
      if (dirs_queued_ < kQueuedDirs) {
        ++dirs_queued_;
        queue_.push_back(Pending{std::move(sub), rel, &child, {}});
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

  // The tree in walk order: the budgets, and the first failure met.
  Result<void> replay(Node& node, const std::string& prefix) {
    std::optional<Fd> dir;
    auto opened = [&]() -> Result<int> {
      if (!dir) {
        QV_TRY(got, open_below(prefix));
        dir = std::move(got);
      }
      return dir->get();
    };
    if (!node.listed) {
      QV_CHECK(opened());
      list(*dir, prefix, node, buffer_, /*shared=*/false);
    }
    if (!node.failure.empty()) return workspace_error(node.failure);
    for (Item& item : node.items) {
      // Made only where it is needed: most entries need none.
      auto rel = [&] { return joined(prefix, node.name(item)); };
      if (item.kind == Item::Kind::Failed) return workspace_error(node.texts[item.extra]);
      if (item.kind == Item::Kind::File) {
        bytes_ += item.size;
        if (bytes_ > kByteBudget)
          return workspace_error("the tree exceeds the 512 MiB upload budget at " + shown(rel()) +
                                 ": the daemon refuses larger bodies. Move build output aside, or run against a "
                                 "smaller directory (" + kSkippedList + " are already skipped)");
      }
      if (members_ >= kMemberBudget)
        return workspace_error("the tree exceeds the 100000-member upload budget at " + shown(rel()) +
                               ": the daemon refuses larger archives (" + kSkippedList + " are already skipped)");
      ++members_;
      names_bytes_ += prefix.size() + 1 + item.name_size;
      if (item.kind == Item::Kind::Dir) {
        if (item.failed) return workspace_error(node.texts[item.extra]);
        QV_CHECK(replay(*node.children[item.extra], rel()));
      } else if (item.kind == Item::Kind::Link) {
        names_bytes_ += node.texts[item.extra].size();
        if (item.failed) return workspace_error(node.texts[item.extra]);
      } else if (++files_; hash_) {
        FileFacts& facts = node.files[item.extra];
        if (facts.failure == Item::kNone && !facts.has_digest) {
          // Left by a listing that stopped early, or by a check that could
          // not open its directory again.
          QV_TRY(fd, opened());
          hash(fd, node, item, rel(), buffer_);
        }
        if (facts.failure != Item::kNone) return workspace_error(node.texts[facts.failure]);
      }
    }
    return {};
  }

  // Whether `a`'s path sorts before its sibling `b`'s, a directory's name
  // counting as ending in a slash (as the paths below it do).
  static bool sorts_before(const Node& node, const Item& a, const Item& b) {
    const std::string_view x = node.name(a), y = node.name(b);
    auto at = [](std::string_view name, const Item& item, std::size_t i) -> int {
      if (i < name.size()) return static_cast<unsigned char>(name[i]);
      return i == name.size() && item.kind == Item::Kind::Dir ? '/' : -1;
    };
    // Bytes as unsigned up to the shorter name's end; there no name holds a
    // "/", so what comes next decides, or the two are alike.
    const std::size_t common = std::min(x.size(), y.size());
    if (const int order = std::memcmp(x.data(), y.data(), common); order != 0) return order < 0;
    return at(x, a, common) < at(y, b, common);
  }

  // The first eight bytes an entry's path sorts by after its parent's, as
  // one big-endian number: its name, a directory's followed by a slash, then
  // zeros (no name holds a NUL, so an end sorts first, as in sorts_before).
  // Two entries whose numbers differ are in the order of their numbers.
  static std::uint64_t order_key(const Node& node, const Item& item) {
    unsigned char bytes[8] = {};
    const std::string_view name = node.name(item);
    const std::size_t n = std::min<std::size_t>(name.size(), sizeof bytes);
    std::memcpy(bytes, name.data(), n);
    if (n < sizeof bytes && item.kind == Item::Kind::Dir) bytes[n] = '/';
    std::uint64_t key = 0;
    for (const unsigned char b : bytes) key = key << 8 | b;
    return key;
  }

  // An entry's order key beside its place among the node's items.
  using Keyed = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

  static auto keyed_before(const Node& node) {
    return [&node](const Keyed::value_type& a, const Keyed::value_type& b) {
      if (a.first != b.first) return a.first < b.first;
      return sorts_before(node, node.items[a.second], node.items[b.second]);
    };
  }

  // The order of a listed directory's entries, as emit takes them: by the
  // numbers of their first bytes, side by side with their places (a
  // directory of many thousand entries is sorted without a look at its
  // names but where two begin alike).
  static Keyed sorted_keys(const Node& node) {
    Keyed keyed(node.items.size());
    for (std::uint32_t i = 0; i < keyed.size(); ++i) keyed[i] = {order_key(node, node.items[i]), i};
    std::sort(keyed.begin(), keyed.end(), keyed_before(node));
    return keyed;
  }

  static void set_order(Node& node, const Keyed& keyed) {
    node.order.resize(keyed.size());
    for (std::size_t i = 0; i < keyed.size(); ++i) node.order[i] = keyed[i].second;
  }

  static void sort(Node& node) { set_order(node, sorted_keys(node)); }

  // The order of a directory put together from parts that each came
  // sorted: the node's order holds theirs one after another, `ends` where
  // each ends, `keys` the order key of each item by place. Merged pairwise
  // between two buffers: a few passes over the entries rather than a sort
  // of them all. A part left out (its runs failed) leaves the order short:
  // the node is then sorted whole.
  static void merge_parts(Node& node, const std::vector<std::uint64_t>& keys, const std::vector<std::size_t>& ends) {
    if (node.order.size() != node.items.size() || keys.size() != node.items.size() || ends.empty() ||
        ends.back() != node.order.size())
      return sort(node);
    auto before = [&node, &keys](std::uint32_t a, std::uint32_t b) {
      if (keys[a] != keys[b]) return keys[a] < keys[b];
      return sorts_before(node, node.items[a], node.items[b]);
    };
    std::vector<std::size_t> bounds{0};
    bounds.insert(bounds.end(), ends.begin(), ends.end());
    std::vector<std::uint32_t> other(node.order.size());
    auto at = [](std::vector<std::uint32_t>& v, std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
    while (bounds.size() > 2) {
      std::vector<std::size_t> merged{0};
      for (std::size_t i = 2; i < bounds.size(); i += 2) {
        std::merge(at(node.order, bounds[i - 2]), at(node.order, bounds[i - 1]), at(node.order, bounds[i - 1]),
                   at(node.order, bounds[i]), at(other, bounds[i - 2]), before);
        merged.push_back(bounds[i]);
      }
      if (bounds.size() % 2 == 0) {  // an odd part out, as it is
        std::copy(at(node.order, bounds[bounds.size() - 2]), node.order.end(), at(other, bounds[bounds.size() - 2]));
        merged.push_back(bounds.back());
      }
      node.order.swap(other);
      bounds = std::move(merged);
    }
  }

  // What a pass of `emit` fills.
  enum Fills : unsigned { kManifest = 1, kShape = 2, kSeen = 4 };

  // The tree, walked whole, into the manifest, `seen` and the shape: each
  // directory's entries in the order of their paths, so the files and links
  // come in path order and are put at the end of their maps rather than
  // searched for a place (a directory named like the start of a sibling's
  // name may still come after it; it is then put where it belongs).
  //
  // A large tree is gone over by one thread for each of the three, which
  // share nothing but the tree they read; each directory is let go of by
  // the last pass out of it.
  void emit_all(Node& top) {
    const unsigned fills = kManifest | (shape_ ? kShape : 0u) | (seen_ && hash_ ? kSeen : 0u);
    if (files_ < kEmitApartFiles) {
      passes_ = 1;
      std::string room;
      emit(top, "", fills, room);
      return;
    }
    std::vector<unsigned> apart;
    for (unsigned f : {kShape, kSeen})
      if (fills & f) apart.push_back(f);
    passes_ = 1 + static_cast<unsigned>(apart.size());
    std::vector<std::exception_ptr> thrown(apart.size());
    {
      std::vector<std::jthread> passes;
      passes.reserve(apart.size());
      std::size_t started = 0;
      for (; started < apart.size(); ++started) {
        // A pass the system will not start a thread for is this one's,
        // after its own.
        try {
          passes.emplace_back([this, &top, &thrown, i = started, f = apart[started]] {
            try {
              std::string room;
              emit(top, "", f, room);
            } catch (...) {
              thrown[i] = std::current_exception();
            }
          });
        } catch (const std::system_error&) {
          break;
        }
      }
      std::string room;
      emit(top, "", kManifest, room);
      for (std::size_t i = started; i < apart.size(); ++i) emit(top, "", apart[i], room);
    }
    for (auto& e : thrown)
      if (e) std::rethrow_exception(e);
  }

  void emit(Node& node, const std::string& prefix, unsigned fills, std::string& room) {
    // The order is the names', the items and their facts the listing's: in
    // a large directory each would be a miss of the cache if not asked for
    // a little ahead.
    constexpr std::size_t kAhead = 16;
    const bool digests = hash_ && (fills & (kManifest | kSeen));
    const std::size_t count = node.order.size();
    for (std::size_t k = 0; k < count; ++k) {
      if (k + 2 * kAhead < count) __builtin_prefetch(&node.items[node.order[k + 2 * kAhead]]);
      if (digests && k + kAhead < count) {
        const Item& ahead = node.items[node.order[k + kAhead]];
        if (ahead.kind == Item::Kind::File && ahead.extra != Item::kNone) __builtin_prefetch(&node.files[ahead.extra]);
      }
      const std::uint32_t at = node.order[k];
      const Item& item = node.items[at];
      if (item.kind == Item::Kind::File) {
        // The path made in a room kept from file to file, not a string of
        // its own; the digest's text likewise, on the stack.
        joined_in(room, prefix, node.name(item));
        if (fills & kShape) shape_->add(room, Kind::File, item.size);
        if (fills & kSeen) {
          const FileFacts& facts = node.files[item.extra];
          seen_->remember(room, facts.stamp, facts.hashed_at, facts.digest);
        }
        if (fills & kManifest) {
          char digest[64];
          std::string_view text;
          if (hash_) {
            hex::encode_into(node.files[item.extra].digest, digest);
            text = std::string_view(digest, sizeof digest);
          }
          manifest_.files.add(room, text);
        }
        continue;
      }
      if (item.kind != Item::Kind::Dir && item.kind != Item::Kind::Link) continue;
      std::string rel = joined(prefix, node.name(item));
      if (item.kind == Item::Kind::Dir) {
        if (fills & kShape) shape_->add(rel, Kind::Dir);
        if (fills & kManifest) manifest_.dirs.emplace_hint(manifest_.dirs.end(), rel);
        Node& child = *node.children[item.extra];
        emit(child, rel, fills, room);
        if (child.passes_out.n.fetch_add(1, std::memory_order_acq_rel) + 1 == passes_) node.children[item.extra].reset();
      } else {
        const std::string& target = node.texts[item.extra];
        if (fills & kShape) shape_->add(rel, Kind::Link, 0, target);
        if (fills & kManifest)
          manifest_.symlinks.emplace_hint(manifest_.symlinks.end(), std::move(rel),
                                          json::lossy_text_prefix(target, static_cast<std::size_t>(-1)));
      }
    }
  }

  // Safe on any thread: it touches nothing of the walk but `node`'s entry
  // `item` and `buffer`.
  void hash(int dir, Node& node, const Item& item, const std::string& rel, std::vector<char>& buffer) const {
    FileFacts& facts = node.files[item.extra];
    Fd fd(::openat(dir, node.c_name(item), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      facts.failure = node.text("reading " + shown(rel) + ": " + std::strerror(errno));
      return;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      facts.failure = node.text("reading " + shown(rel) + ": " + std::strerror(errno));
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      facts.failure = node.text("reading " + shown(rel) + ": it is no longer a regular file");
      return;
    }
    Sha256 sha;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        facts.failure = node.text("hashing " + shown(rel) + ": " + std::strerror(errno));
        return;
      }
      if (n == 0) break;
      sha.update(buffer.data(), static_cast<std::size_t>(n));
    }
    sha.bytes(facts.digest);
    facts.has_digest = true;
    facts.stamp = stamp_of(st);
    facts.hashed_at = started_;
  }

  std::filesystem::path root_;
  bool hash_;
  const std::function<const StatCache*()>& load_;
  const StatCache* known_ = nullptr;  // set before loaded_
  StatCache* seen_;
  session::TreeShape* shape_;
  std::int64_t started_ = 0;

  std::mutex mu_;
  std::condition_variable ready_;
  std::atomic<bool> loaded_{false};
  std::condition_variable loaded_cv_;
  std::vector<Pending> queue_;
  std::vector<Pending> later_;  // checks waiting for the remembered digests
  std::size_t dirs_queued_ = 0;  // of queue_, the directories (each holds its descriptor)
  unsigned busy_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> members_seen_{0};
  std::atomic<std::uint64_t> bytes_seen_{0};

  std::vector<char> buffer_ = std::vector<char>(kHashPiece);
  unsigned passes_ = 1;  // of emit over the tree
  Manifest manifest_;
  std::uint64_t members_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t files_ = 0;
  std::uint64_t names_bytes_ = 0;  // the members' paths and the links' targets, for the shape
};

}  // namespace

Result<Manifest> scan_tree(const std::filesystem::path& root, bool hash, const StatCache* known, StatCache* seen,
                           session::TreeShape* shape) {
  return scan_tree(root, hash, std::function<const StatCache*()>([known] { return known; }), seen, shape);
}

Result<Manifest> scan_tree(const std::filesystem::path& root, bool hash, const std::function<const StatCache*()>& load,
                           StatCache* seen, session::TreeShape* shape) {
  return Walk(root, hash, load, seen, shape).run();
}

}  // namespace quorvel::edges
