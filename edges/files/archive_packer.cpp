#include "edges/files/archive_packer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "app/runtime/task.hpp"
#include "domain/hex.hpp"
#include "domain/session/sync_plan.hpp"
#include "edges/crypto/sha256.hpp"
#include "edges/files/fd.hpp"
#include "edges/files/tar_header.hpp"

namespace quorvel::edges {
namespace {

using Kind = session::TreeShape::Kind;

// The archive goes out in pieces of this size; each job of the packing
// fills about one. Small enough that the send starts as soon as the first
// few dozen files are packed and then follows the packing closely (the
// pieces go in order, each only once its job is done); the hand-over is a
// lock and a wake-up, nothing to weigh against a piece's packing.
constexpr std::size_t kPiece = std::size_t{128} << 10;
// Pieces packed ahead of the send, at most (8 MiB); the job being sent may
// take as many again of its own, so the send never waits on a packing that
// waits on pieces later jobs hold.
constexpr std::size_t kPiecesAhead = 64;
constexpr unsigned kPackThreads = 4;

Error workspace_error(std::string message) { return Error(ErrorKind::InvalidArg, std::move(message)); }

// The directory holding members under `parent`, reached from the root one
// component at a time without following links. Members come in component
// order, so the directories open on the way to the last parent are kept and
// the next one opens only the components where it differs (each directory
// of the tree once, rather than its whole path once per parent); past
// kKeptDepth components the rest is opened again for each parent, so a deep
// tree holds a bounded number of descriptors.
class ParentDirs {
 public:
  explicit ParentDirs(const std::filesystem::path& root) : root_(root) {}

  Result<int> open(std::string_view parent) {
    if (deep_ && parent == deep_parent_) return deep_.get();
    deep_.reset();
    if (!root_dir_) {
      root_dir_ = Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!root_dir_) return Error(ErrorKind::InvalidArg, std::strerror(errno));
    }
    // The components kept that `parent` shares.
    std::size_t depth = 0;
    std::size_t start = 0;
    while (start < parent.size() && depth < kept_.size()) {
      const std::size_t end = std::min(parent.find('/', start), parent.size());
      if (parent.substr(start, end - start) != kept_[depth].name) break;
      ++depth;
      start = end + 1;
    }
    kept_.resize(depth);
    Fd deeper;
    while (start < parent.size()) {
      const std::size_t end = std::min(parent.find('/', start), parent.size());
      const std::string part(parent.substr(start, end - start));
      const int at = deeper ? deeper.get() : kept_.empty() ? root_dir_.get() : kept_.back().dir.get();
      Fd next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return Error(ErrorKind::InvalidArg, std::strerror(errno));
      if (!deeper && kept_.size() < kKeptDepth) {
        kept_.push_back(Kept{part, std::move(next)});
      } else {
        deeper = std::move(next);
      }
      start = end + 1;
    }
    if (!deeper) return kept_.empty() ? root_dir_.get() : kept_.back().dir.get();
    deep_ = std::move(deeper);
    deep_parent_ = parent;
    return deep_.get();
  }

 private:
  static constexpr std::size_t kKeptDepth = 32;
  struct Kept {
    std::string name;
    Fd dir;
  };

  const std::filesystem::path& root_;
  Fd root_dir_;
  std::vector<Kept> kept_;  // the components of the last parent, from the root
  Fd deep_;  // the last parent, when deeper than what is kept
  std::string deep_parent_;
};

// One member in the archive, as the scan found it, and the digest of the
// bytes packed for a file.
struct Entry {
  std::uint64_t size = 0;  // a file's
  std::uint32_t member = 0;  // its path, among the members
  std::uint32_t target_at = 0;  // a link's target, among the targets
  std::uint32_t target_size = 0;
  Kind kind = Kind::File;
  bool digested = false;
  std::uint8_t digest[32];
};

struct Piece {
  std::unique_ptr<char[]> bytes;
  std::size_t used = 0;
};

// A run of entries one thread packs, in order, into pieces of its own.
struct Job {
  std::size_t first = 0, last = 0;  // entries
  std::uint64_t bytes = 0;  // in the archive; the last job's take the end's zeros
  std::vector<Piece> ready;  // packed and not yet sent
  std::size_t taken = 0;  // of `ready`, by the send
  bool done = false;
};

class Stream;

// The pieces of one job as a packing thread fills them, each handed to the
// send once full, the last at the end.
class JobWriter {
 public:
  JobWriter(Stream& stream, std::size_t job) : stream_(stream), job_(job) {}
  JobWriter(const JobWriter&) = delete;
  JobWriter& operator=(const JobWriter&) = delete;
  ~JobWriter();

  // Room in the piece being filled; empty once the packing stops.
  std::span<char> room();
  // `n` bytes of the room written.
  void commit(std::size_t n);
  bool put(const char* data, std::size_t n);
  bool zeros(std::size_t n);
  // Hands over the last piece.
  void finish();
  std::uint64_t written() const { return written_; }

 private:
  Stream& stream_;
  std::size_t job_;
  Piece piece_;
  std::uint64_t written_ = 0;
};

// The archive: its layout fixed by the scan, its bytes packed by a few
// threads, job after job, a few pieces ahead of the send.
class Stream final : public MemberArchive {
 public:
  Stream(std::filesystem::path root, std::vector<std::string> members, std::vector<Entry> entries,
         std::string targets, std::vector<Job> jobs, std::uint64_t size, std::function<void(StatCache)> remember)
      : root_(std::move(root)),
        members_(std::move(members)),
        entries_(std::move(entries)),
        targets_(std::move(targets)),
        size_(size),
        remember_(std::move(remember)),
        jobs_(std::move(jobs)) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() override { stop(); }

  std::uint64_t size() const override { return size_; }
  std::uint64_t members() const override { return entries_.size(); }
  Result<std::string_view> next() override;
  bool rewind() override;
  std::optional<Error> failure() const override {
    std::lock_guard lock(mu_);
    return failure_;
  }
  bool take_digests(const std::function<void(const std::string& path, std::string digest)>& take) override;
  std::shared_ptr<rt::Signal> packed_whole() const override {
    std::lock_guard lock(mu_);
    return whole_;
  }

  // For the packing threads.
  Piece take_piece(std::size_t job);
  void hand_over(std::size_t job, Piece piece);
  void give_back(Piece piece);

 private:
  friend class Packer;
  void start();
  void stop();
  void pack();
  void wait_for_packing(std::unique_lock<std::mutex>& lock);
  bool news() const;
  void remember(std::string_view rel, const struct stat& st, const std::uint8_t (&digest)[32]);

  const std::filesystem::path root_;
  const std::vector<std::string> members_;
  std::vector<Entry> entries_;  // digests written by the job that packs each
  const std::string targets_;
  const std::uint64_t size_;
  const std::function<void(StatCache)> remember_;

  mutable std::mutex mu_;
  std::condition_variable packed_;  // for the send: a piece, the end of a job, a failure
  std::condition_variable room_;  // for the packing: room for a piece, a job to take, the stop
  std::vector<Job> jobs_;
  std::vector<std::thread> threads_;
  bool started_ = false;
  bool stopping_ = false;
  std::size_t next_job_ = 0;  // the next a thread takes
  std::size_t sending_ = 0;  // the job being sent
  std::size_t jobs_done_ = 0;
  std::size_t pieces_out_ = 0;  // taken for packing and not yet back
  std::vector<std::unique_ptr<char[]>> spare_;
  Piece handed_;  // the piece the request sends now
  std::optional<Error> failure_;
  std::int64_t started_ns_ = 0;
  std::shared_ptr<rt::Signal> whole_ = std::make_shared<rt::Signal>();  // of this packing

  // Held while the digests are taken, which may be while the body is sent
  // again: a rewind clears them only once they are taken.
  std::mutex digests_mu_;
  std::mutex seen_mu_;
  StatCache seen_;
};

JobWriter::~JobWriter() {
  if (piece_.bytes) stream_.give_back(std::move(piece_));
}

std::span<char> JobWriter::room() {
  if (!piece_.bytes) {
    piece_ = stream_.take_piece(job_);
    if (!piece_.bytes) return {};
  }
  return {piece_.bytes.get() + piece_.used, kPiece - piece_.used};
}

void JobWriter::commit(std::size_t n) {
  piece_.used += n;
  written_ += n;
  if (piece_.used == kPiece) stream_.hand_over(job_, std::exchange(piece_, Piece{}));
}

bool JobWriter::put(const char* data, std::size_t n) {
  while (n > 0) {
    const std::span<char> into = room();
    if (into.empty()) return false;
    const std::size_t k = std::min(n, into.size());
    std::memcpy(into.data(), data, k);
    commit(k);
    data += k;
    n -= k;
  }
  return true;
}

bool JobWriter::zeros(std::size_t n) {
  while (n > 0) {
    const std::span<char> into = room();
    if (into.empty()) return false;
    const std::size_t k = std::min(n, into.size());
    std::memset(into.data(), 0, k);
    commit(k);
    n -= k;
  }
  return true;
}

void JobWriter::finish() {
  if (piece_.bytes && piece_.used > 0) stream_.hand_over(job_, std::exchange(piece_, Piece{}));
}

std::pair<std::string_view, std::string_view> split_member(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// What one packing thread keeps from job to job.
class Packer {
 public:
  explicit Packer(Stream& stream) : stream_(stream), dirs_(stream.root_) {}

  // Job `j` packed: true, false when the packing stopped first, or the
  // member that stopped it.
  Result<bool> job(std::size_t j) {
    const Job& job = stream_.jobs_[j];
    JobWriter out(stream_, j);
    for (std::size_t e = job.first; e < job.last; ++e) {
      QV_TRY(packed, entry(stream_.entries_[e], out));
      if (!packed) return false;
    }
    if (j + 1 == stream_.jobs_.size() && !out.zeros(kTarEnd)) return false;
    out.finish();
    if (out.written() != job.bytes)
      return Error(ErrorKind::Unexpected, "packing the archive: a run of its members came out at " +
                                              std::to_string(out.written()) + " bytes, not the " +
                                              std::to_string(job.bytes) + " the scan made of them");
    return true;
  }

 private:
  Result<bool> entry(Entry& e, JobWriter& out) {
    const std::string& rel = stream_.members_[e.member];
    auto failed = [&](std::string why) { return workspace_error("packing " + rel + ": " + std::move(why)); };
    const auto [parent, leaf] = split_member(rel);
    auto opened = dirs_.open(parent);
    if (!opened.ok()) return failed(opened.error().message());
    const int dir = opened.value();
    const std::string name(leaf);
    struct stat st {};
    if (e.kind != Kind::File) {
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(std::strerror(errno));
      if (e.kind == Kind::Dir && !S_ISDIR(st.st_mode)) return failed("it is no longer a directory");
      if (e.kind == Kind::Link && !S_ISLNK(st.st_mode)) return failed("it is no longer a link");
      header_.clear();
      append_tar_header(header_, rel, st, std::string_view(stream_.targets_).substr(e.target_at, e.target_size));
      return out.put(header_.data(), header_.size());
    }
    Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return failed(std::strerror(errno));
    if (::fstat(file.get(), &st) != 0) return failed(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return failed("it is no longer a regular file");
    // The header announces the size the scan found, and the archive's
    // length was told before its first byte: a file of another size now
    // cannot go in as it is, and stops the packing.
    if (static_cast<std::uint64_t>(st.st_size) != e.size)
      return failed("the file changed size since the tree was scanned (" + std::to_string(e.size) + " bytes then, " +
                    std::to_string(st.st_size) + " now)");
    header_.clear();
    append_tar_header(header_, rel, st);
    if (!out.put(header_.data(), header_.size())) return false;

    // Exactly the size the header announced, hashed as it is packed.
    Sha256 sha;
    std::uint64_t left = e.size;
    bool ended = false;
    while (left > 0) {
      const std::span<char> into = out.room();
      if (into.empty()) return false;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left));
      // One byte more when there is room for it, to see the end in the same read.
      const std::size_t ask = want == left && into.size() > want ? want + 1 : want;
      const ssize_t n = ::read(file.get(), into.data(), ask);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed(std::strerror(errno));
      if (n == 0) return failed("the file shrank while it was packed");
      if (static_cast<std::size_t>(n) > want) return failed("the file grew while it was packed");
      sha.update(into.data(), static_cast<std::size_t>(n));
      out.commit(static_cast<std::size_t>(n));
      left -= static_cast<std::uint64_t>(n);
      if (ask > want && static_cast<std::size_t>(n) == want) ended = true;
    }
    if (!ended) {
      char probe;
      ssize_t n;
      do {
        n = ::read(file.get(), &probe, 1);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return failed(std::strerror(errno));
      if (n > 0) return failed("the file grew while it was packed");
    }
    if (!out.zeros(tar_padding(e.size))) return false;
    sha.bytes(e.digest);
    e.digested = true;
    stream_.remember(rel, st, e.digest);
    return true;
  }

  Stream& stream_;
  ParentDirs dirs_;
  std::string header_;
};

Piece Stream::take_piece(std::size_t job) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] {
    return stopping_ || pieces_out_ < kPiecesAhead ||
           (job == sending_ && jobs_[job].ready.size() - jobs_[job].taken < kPiecesAhead);
  });
  if (stopping_) return {};
  ++pieces_out_;
  Piece piece;
  if (!spare_.empty()) {
    piece.bytes = std::move(spare_.back());
    spare_.pop_back();
    return piece;
  }
  lock.unlock();
  piece.bytes = std::make_unique_for_overwrite<char[]>(kPiece);
  return piece;
}

void Stream::hand_over(std::size_t job, Piece piece) {
  {
    std::lock_guard lock(mu_);
    jobs_[job].ready.push_back(std::move(piece));
  }
  packed_.notify_all();
}

void Stream::give_back(Piece piece) {
  {
    std::lock_guard lock(mu_);
    --pieces_out_;
    spare_.push_back(std::move(piece.bytes));
  }
  room_.notify_all();
}

void Stream::remember(std::string_view rel, const struct stat& st, const std::uint8_t (&digest)[32]) {
  if (!remember_) return;
  std::lock_guard lock(seen_mu_);
  seen_.remember(rel, stamp_of(st), started_ns_, digest);
}

void Stream::start() {
  started_ = true;
  stopping_ = false;
  started_ns_ = wall_clock_ns();
  if (remember_) {
    std::lock_guard seen_lock(seen_mu_);
    seen_.reserve(entries_.size());
  }
  const unsigned threads = static_cast<unsigned>(
      std::min<std::size_t>(jobs_.size(), std::min(kPackThreads, std::max(1u, std::thread::hardware_concurrency()))));
  for (unsigned t = 0; t < threads; ++t) {
    try {
      threads_.emplace_back([this] { pack(); });
    } catch (const std::system_error& e) {
      if (threads_.empty())
        failure_ = Error(ErrorKind::Unexpected, std::string("packing the archive: no thread to pack it on: ") + e.what());
      break;
    }
  }
}

void Stream::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  room_.notify_all();
  packed_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void Stream::pack() {
  Packer packer(*this);
  for (;;) {
    std::size_t j;
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return stopping_ || next_job_ >= jobs_.size() || next_job_ < sending_ + kPiecesAhead; });
      if (stopping_ || next_job_ >= jobs_.size()) return;
      j = next_job_++;
    }
    auto packed = packer.job(j);
    std::shared_ptr<rt::Signal> whole;
    {
      std::lock_guard lock(mu_);
      if (!packed.ok()) {
        // The first failure is the archive's; the rest stops.
        if (!failure_) failure_ = std::move(packed).error();
        stopping_ = true;
      } else if (packed.value()) {
        jobs_[j].done = true;
        if (++jobs_done_ == jobs_.size()) whole = whole_;
      }
    }
    packed_.notify_all();
    room_.notify_all();
    if (!packed.ok() || !packed.value()) return;
    if (whole) whole->raise();
    if (whole && remember_) {
      StatCache seen;
      {
        std::lock_guard lock(seen_mu_);
        seen = std::move(seen_);
      }
      remember_(std::move(seen));
    }
  }
}

bool Stream::news() const {
  if (failure_ || sending_ == jobs_.size()) return true;
  const Job& job = jobs_[sending_];
  return job.taken < job.ready.size() || job.done;
}

// The request waits for the packing on a runtime worker: the worker says it
// is blocked, so the runtime keeps its capacity meanwhile.
void Stream::wait_for_packing(std::unique_lock<std::mutex>& lock) {
  rt::Executor* worker = rt::current_executor();
  if (worker == nullptr) {
    packed_.wait(lock, [&] { return news(); });
    return;
  }
  lock.unlock();
  worker->enter_blocking();
  lock.lock();
  packed_.wait(lock, [&] { return news(); });
  lock.unlock();
  worker->leave_blocking();
  lock.lock();
}

Result<std::string_view> Stream::next() {
  std::unique_lock lock(mu_);
  if (handed_.bytes) {
    --pieces_out_;
    spare_.push_back(std::move(handed_.bytes));
    handed_ = Piece{};
    room_.notify_all();
  }
  if (!started_) start();
  for (;;) {
    if (failure_) return *failure_;
    if (sending_ == jobs_.size()) return std::string_view();
    Job& job = jobs_[sending_];
    if (job.taken < job.ready.size()) {
      handed_ = std::move(job.ready[job.taken++]);
      room_.notify_all();
      return std::string_view(handed_.bytes.get(), handed_.used);
    }
    if (job.done) {
      job.ready = std::vector<Piece>();
      ++sending_;
      room_.notify_all();
      continue;
    }
    wait_for_packing(lock);
  }
}

bool Stream::rewind() {
  stop();
  std::lock_guard digests_lock(digests_mu_);
  std::lock_guard lock(mu_);
  for (Job& job : jobs_) {
    for (std::size_t i = job.taken; i < job.ready.size(); ++i) spare_.push_back(std::move(job.ready[i].bytes));
    job.ready = std::vector<Piece>();
    job.taken = 0;
    job.done = false;
  }
  if (handed_.bytes) spare_.push_back(std::move(handed_.bytes));
  handed_ = Piece{};
  pieces_out_ = 0;
  for (Entry& e : entries_) e.digested = false;
  failure_.reset();
  next_job_ = sending_ = jobs_done_ = 0;
  started_ = stopping_ = false;
  whole_ = std::make_shared<rt::Signal>();
  std::lock_guard seen_lock(seen_mu_);
  seen_ = StatCache();
  return true;
}

bool Stream::take_digests(const std::function<void(const std::string& path, std::string digest)>& take) {
  std::lock_guard digests_lock(digests_mu_);
  {
    std::lock_guard lock(mu_);
    if (failure_ || jobs_done_ != jobs_.size()) return false;
  }
  for (const Entry& e : entries_)
    if (e.digested)
      take(members_[e.member], hex::encode(std::string_view(reinterpret_cast<const char*>(e.digest), sizeof e.digest)));
  return true;
}

}  // namespace

Result<std::shared_ptr<MemberArchive>> pack_members(const std::filesystem::path& root, std::vector<std::string> members,
                                                   const session::TreeShape& shape,
                                                   std::function<void(StatCache)> remember) {
  if (!std::is_sorted(members.begin(), members.end(), session::component_less))
    std::sort(members.begin(), members.end(), session::component_less);
  // Each member found in the scan: one pass over both when most of the
  // tree goes, a search for each when only a few do.
  std::vector<Entry> entries;
  entries.reserve(members.size());
  std::string targets;
  const bool few = members.size() < shape.size() / 16;
  std::size_t at = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string& rel = members[i];
    std::optional<std::size_t> found;
    if (few) {
      found = shape.find(rel);
    } else {
      while (at < shape.size() && session::component_less(shape[at].path, rel)) ++at;
      if (at < shape.size() && shape[at].path == rel) found = at;
    }
    if (!found) return workspace_error("packing " + rel + ": the scan did not find it");
    const session::TreeShape::Member m = shape[*found];
    Entry e;
    e.member = static_cast<std::uint32_t>(i);
    e.kind = m.kind;
    e.size = m.kind == Kind::File ? m.size : 0;
    if (m.kind == Kind::Link) {
      e.target_at = static_cast<std::uint32_t>(targets.size());
      e.target_size = static_cast<std::uint32_t>(m.target.size());
      targets.append(m.target);
    }
    entries.push_back(e);
  }
  // The archive's layout, and the jobs that pack it: runs of members of
  // about a piece, a large file alone.
  std::vector<Job> jobs;
  std::uint64_t size = 0;
  Job job;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const Entry& entry = entries[e];
    const std::uint64_t bytes = tar_header_bytes(members[entry.member], entry.kind == Kind::Dir, entry.target_size) +
                                entry.size + tar_padding(entry.size);
    if (job.last > job.first && job.bytes + bytes > kPiece) {
      jobs.push_back(std::move(job));
      job = Job{};
      job.first = job.last = e;
    }
    job.last = e + 1;
    job.bytes += bytes;
    size += bytes;
  }
  job.bytes += kTarEnd;
  size += kTarEnd;
  jobs.push_back(std::move(job));
  return std::shared_ptr<MemberArchive>(std::make_shared<Stream>(root, std::move(members), std::move(entries),
                                                                 std::move(targets), std::move(jobs), size,
                                                                 std::move(remember)));
}

}  // namespace quorvel::edges
