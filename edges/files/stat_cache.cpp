/*
 * Remembers digests of files against their status, so that a file whose status is unchanged need
 * not be read again. remember appends records and names and clears sorted_ when path order breaks;
 * reading methods call settle first, which sorts and drops duplicates under a mutex. Records point
 * at their paths by offset into one string, so the two must change together. encode writes both
 * between a header and a checksum, and read_form checks and takes them back for decode and
 * load_stat_cache. save_stat_cache replaces the file, then prunes caches long unused.
 */
#include "edges/files/stat_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

#include "domain/hex.hpp"
#include "edges/crypto/sha256.hpp"
#include "edges/files/atomic_file.hpp"
#include "edges/files/fd.hpp"

namespace quorvel::edges {
namespace {

// The file: a header naming the form, its byte order and record size, the
// counts; the records sorted by path; the paths; a checksum of all before.
constexpr char kMagic[24] = "quorvel-stat-cache 2";
// Written as the host lays it out, so a machine of the other byte order reads 0x04030201 and
// read_form turns the file down.
constexpr std::uint32_t kByteOrder = 0x01020304;
constexpr std::size_t kHeaderBytes = sizeof kMagic + 4 + 4 + 8 + 8;
constexpr std::size_t kMaxCacheBytes = 256u << 20;

// Records go to the file as raw memory: 48 bytes of numbers, 32 of digest and 8 of name place make
// 88, with no padding. A new layout of the same size would pass the header's size check, so it
// needs a new kMagic.
static_assert(sizeof(StatCache::Record) == 88);

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Each character's value as a hex digit, 16 and over for any other.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return values;
}();

}  // namespace

// Without a branch per character: digests are random, so their digits
// would be guessed wrong half the time.
bool digest_from_hex(std::string_view hex, std::uint8_t (&out)[32]) {
  if (hex.size() != 64) return false;
  unsigned bad = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint8_t hi = kHexValues[static_cast<unsigned char>(hex[2 * i])];
    const std::uint8_t lo = kHexValues[static_cast<unsigned char>(hex[2 * i + 1])];
    // Any character but a digit gives 0xFF, which leaves `bad` at 16 or more for good. "a3" gives
    // 10 and 3, stored as 10 * 16 + 3 = 163. On false, `out` has been written all the same and
    // means nothing.
    bad |= hi | lo;
    out[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 15));
  }
  return bad < 16;
}

namespace {

// Catches a file damaged or cut anywhere: each step of the mix is one to
// one in the state for a given word, so a change to any one word shows.
// Taken over the bytes in turn, as they are read.
class Checksum {
 public:
  // The size seeds the state because the last word is padded with zeros: without it, bytes with
  // and without a zero at the end could give one sum.
  explicit Checksum(std::uint64_t size) : h_(0x9E3779B97F4A7C15ULL ^ size) {}
  // Every piece but the last is a whole number of words.
  void add(const char* bytes, std::size_t n) {
    for (; n >= 8; bytes += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, bytes, 8);
      mix(w);
    }
    // Up to 7 bytes wait here for sum, which mixes them last and changes the state: call it once,
    // after the last add.
    if (n > 0) std::memcpy(&tail_, bytes, n);
  }
  std::uint64_t sum() {
    mix(tail_);
    mix(0);
    return h_;
  }

 private:
  void mix(std::uint64_t w) {
    h_ = (h_ ^ w) * 0xFF51AFD7ED558CCDULL;
    h_ ^= h_ >> 32;
  }
  std::uint64_t h_;
  std::uint64_t tail_ = 0;
};

std::uint64_t mixed_checksum(std::string_view bytes) {
  Checksum sum(bytes.size());
  sum.add(bytes.data(), bytes.size());
  return sum.sum();
}

FileStamp stamp_in(const StatCache::Record& r) { return FileStamp{r.dev, r.ino, r.size, r.mtime_ns, r.ctime_ns}; }

bool same_entry(const StatCache::Record& a, const StatCache::Record& b) {
  return stamp_in(a) == stamp_in(b) && std::memcmp(a.digest, b.digest, sizeof a.digest) == 0;
}

template <class T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <class T>
T got(std::string_view bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

}  // namespace

std::uint64_t stat_cache_checksum(std::string_view bytes) { return mixed_checksum(bytes); }

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

std::int64_t racy_margin_ns(const FileStamp& stamp) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  // One time on a whole second is enough for the long margin: 5.0 s with 5.2 s gives 3 s, while
  // 5.1 s with 5.2 s gives 0.1 s.
  return stamp.mtime_ns % kSecond == 0 || stamp.ctime_ns % kSecond == 0 ? kCoarseRacyMarginNs : kFineRacyMarginNs;
}

std::int64_t wall_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

StatCache::StatCache(const StatCache& other) {
  other.settle();
  records_ = other.records_;
  names_ = other.names_;
}

StatCache& StatCache::operator=(const StatCache& other) {
  if (this != &other) {
    other.settle();
    records_ = other.records_;
    names_ = other.names_;
    sorted_.store(true);
  }
  return *this;
}

// The order flag travels with the records, which may still be unsorted. Nothing is locked, so no
// other thread may be using the source.
StatCache::StatCache(StatCache&& other) noexcept
    : records_(std::move(other.records_)), names_(std::move(other.names_)), sorted_(other.sorted_.load()) {
  other.records_.clear();
  other.names_.clear();
  other.sorted_.store(true);
}

StatCache& StatCache::operator=(StatCache&& other) noexcept {
  if (this != &other) {
    records_ = std::move(other.records_);
    names_ = std::move(other.names_);
    sorted_.store(other.sorted_.load());
    other.records_.clear();
    other.names_.clear();
    other.sorted_.store(true);
  }
  return *this;
}

void StatCache::settle() const {
  // The acquire pairs with the release store below, so a thread that sees true without the lock
  // also sees the sorted records. The second check keeps a thread that waited from sorting again.
  if (sorted_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(settling_);
  if (sorted_.load(std::memory_order_relaxed)) return;
  // Stable, so equal paths stay in the order remembered: a, b, a becomes first a, second a, b, and
  // the loop keeps the second a and b. The dropped entry's name stays in names_.
  std::stable_sort(records_.begin(), records_.end(),
                   [this](const Record& a, const Record& b) { return name_of(a) < name_of(b); });
  // Of equal paths the last remembered is the last in the run: keep it.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (i + 1 < records_.size() && name_of(records_[i]) == name_of(records_[i + 1])) continue;
    records_[kept++] = records_[i];
  }
  records_.resize(kept);
  sorted_.store(true, std::memory_order_release);
}

const StatCache::Record* StatCache::lookup(std::string_view rel) const {
  const std::size_t at = seek(rel);
  return at < records_.size() && name_of(records_[at]) == rel ? &records_[at] : nullptr;
}

std::size_t StatCache::seek(std::string_view rel, std::size_t from) const {
  settle();
  const std::size_t n = records_.size();
  auto before = [&](std::size_t i) { return name_of(records_[i]) < rel; };
  // The hint serves only if the entry just ahead of it sorts before `rel`; otherwise `rel` may lie
  // earlier.
  if (from > n || (from > 0 && !before(from - 1))) from = 0;
  // Every entry ahead of `lo` sorts before `rel`, and none from `hi` on
  // (when `hi` is in range): steps of doubling length from `from`, then a
  // binary search within the last.
  std::size_t lo = from, hi = from, step = 1;
  // From 0 the probes fall at 0, 1, 3, 7, 15. If entry 3 sorts before `rel` and entry 7 does not,
  // lo is 4 and hi is 7, and the binary search covers 4 to 6.
  while (hi < n && before(hi)) {
    lo = hi + 1;
    hi = lo + step - 1;
    step *= 2;
  }
  hi = std::min(hi, n);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (before(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::optional<std::int64_t> StatCache::trusted_at(std::size_t at, std::string_view rel, const FileStamp& now,
                                                  std::uint8_t (&bytes)[32]) const {
  settle();
  if (at >= records_.size()) return std::nullopt;
  const Record& r = records_[at];
  if (name_of(r) != rel || stamp_in(r) != now) return std::nullopt;
  // Hashed at 10 s with the 0.1 s margin, `settled` is 9.9 s: a file changed at 9.85 s is trusted,
  // one changed at 9.95 s is not. A file time later than the hashing fails too.
  const std::int64_t settled = r.hashed_at_ns - racy_margin_ns(now);
  if (now.mtime_ns >= settled || now.ctime_ns >= settled) return std::nullopt;
  std::memcpy(bytes, r.digest, sizeof r.digest);
  return r.hashed_at_ns;
}

std::optional<RememberedDigest> StatCache::trusted(std::string_view rel, const FileStamp& now) const {
  std::uint8_t bytes[32];
  const auto hashed_at = trusted_at(seek(rel), rel, now, bytes);
  if (!hashed_at) return std::nullopt;
  return RememberedDigest{now, *hashed_at, hex::encode(bytes)};
}

std::optional<RememberedDigest> StatCache::find(std::string_view rel) const {
  // No stamp is compared and no margin applied, so the digest may be out of date; trusted makes
  // those checks.
  const Record* r = lookup(rel);
  if (r == nullptr) return std::nullopt;
  return RememberedDigest{stamp_in(*r), r->hashed_at_ns, hex::encode(r->digest)};
}

void StatCache::remember(std::string_view rel, const RememberedDigest& entry) {
  remember(rel, entry.stamp, entry.hashed_at_ns, entry.digest);
}

void StatCache::remember(std::string_view rel, const FileStamp& stamp, std::int64_t hashed_at_ns,
                         std::string_view digest) {
  std::uint8_t bytes[32];
  if (digest_from_hex(digest, bytes)) remember(rel, stamp, hashed_at_ns, bytes);
}

void StatCache::remember(std::string_view rel, const FileStamp& stamp, std::int64_t hashed_at_ns,
                         const std::uint8_t (&digest)[32]) {
  Record r;
  // Offsets are 32 bits wide, so an entry that would take the names past 4,294,967,295 bytes is
  // dropped. An empty path is dropped because read_form refuses a whole cache that holds one.
  if (rel.empty() || names_.size() + rel.size() > std::numeric_limits<std::uint32_t>::max()) return;
  std::memcpy(r.digest, digest, sizeof r.digest);
  r.dev = stamp.dev;
  r.ino = stamp.ino;
  r.size = stamp.size;
  r.mtime_ns = stamp.mtime_ns;
  r.ctime_ns = stamp.ctime_ns;
  r.hashed_at_ns = hashed_at_ns;
  r.name_at = static_cast<std::uint32_t>(names_.size());
  r.name_size = static_cast<std::uint32_t>(rel.size());
  // An equal path clears the flag too, so that settle drops the older entry. This must come before
  // push_back, while back() is still the previous record.
  if (!records_.empty() && sorted_.load(std::memory_order_relaxed) && !(name_of(records_.back()) < rel))
    sorted_.store(false, std::memory_order_relaxed);
  names_.append(rel);
  records_.push_back(r);
}

void StatCache::merge(const StatCache& newer) {
  settle();
  newer.settle();
  std::vector<Record> records;
  records.reserve(records_.size() + newer.records_.size());
  std::string names;
  names.reserve(names_.size() + newer.names_.size());
  auto take = [&](const StatCache& from, const Record& r) {
    Record copy = r;
    copy.name_at = static_cast<std::uint32_t>(names.size());
    names.append(from.name_of(r));
    records.push_back(copy);
  };
  std::size_t i = 0, j = 0;
  // Both runs are sorted with no path twice. {a, c} with a newer {b, c} gives a, b and the newer
  // c, ours being skipped. Names are copied afresh, leaving behind those no record uses.
  while (i < records_.size() || j < newer.records_.size()) {
    if (j == newer.records_.size() || (i < records_.size() && name_of(records_[i]) < newer.name_of(newer.records_[j]))) {
      take(*this, records_[i++]);
    } else {
      if (i < records_.size() && name_of(records_[i]) == newer.name_of(newer.records_[j])) ++i;
      take(newer, newer.records_[j++]);
    }
  }
  records_ = std::move(records);
  names_ = std::move(names);
}

bool StatCache::covers(const StatCache& other) const {
  settle();
  other.settle();
  std::size_t i = 0;
  for (const Record& theirs : other.records_) {
    const std::string_view name = other.name_of(theirs);
    while (i < records_.size() && name_of(records_[i]) < name) ++i;
    if (i == records_.size() || name_of(records_[i]) != name || !same_entry(records_[i], theirs)) return false;
  }
  return true;
}

bool StatCache::same_as(const StatCache& other) const {
  settle();
  other.settle();
  if (records_.size() != other.records_.size()) return false;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const Record &a = records_[i], &b = other.records_[i];
    // The hashing time counts because trusted_at depends on it: a file hashed again with the same
    // result may now be old enough to trust.
    if (name_of(a) != other.name_of(b) || !same_entry(a, b) || a.hashed_at_ns != b.hashed_at_ns) return false;
  }
  return true;
}

std::size_t StatCache::size() const {
  settle();
  return records_.size();
}

void StatCache::reserve(std::size_t n) {
  records_.reserve(n);
  names_.reserve(n * 32);
}

std::string StatCache::encode() const {
  settle();
  std::uint64_t names_bytes = 0;
  // Summed from the records, as names_ may still hold the names of dropped entries.
  for (const Record& r : records_) names_bytes += r.name_size;
  std::string out;
  out.reserve(kHeaderBytes + records_.size() * sizeof(Record) + names_bytes + 8);
  out.append(kMagic, sizeof kMagic);
  put(out, kByteOrder);
  put(out, static_cast<std::uint32_t>(sizeof(Record)));
  put(out, static_cast<std::uint64_t>(records_.size()));
  put(out, names_bytes);
  // The paths written in record order, the records pointing at them there.
  std::uint32_t at = 0;
  // For paths a and b/c, name_at becomes 0 and 1 and names_bytes is 4, so the file takes 48 + 2 *
  // 88 + 4 + 8 = 236 bytes.
  for (Record r : records_) {
    r.name_at = at;
    at += r.name_size;
    put(out, r);
  }
  for (const Record& r : records_) out += name_of(r);
  // The sum is taken before put appends it, over 228 bytes in that example; read_form seeds its
  // own with size - 8 to match.
  put(out, mixed_checksum(out));
  return out;
}

std::optional<StatCache> StatCache::decode(std::string_view bytes) {
  std::size_t at = 0;
  return read_form(bytes.size(), [&](void* into, std::size_t n) {
    if (n > bytes.size() - at) return false;
    if (n > 0) std::memcpy(into, bytes.data() + at, n);
    at += n;
    return true;
  });
}

std::optional<StatCache> StatCache::read_form(std::uint64_t size, const std::function<bool(void*, std::size_t)>& fill) {
  char header[kHeaderBytes];
  // Under 56 bytes there is no place for header and checksum, and `room` below would wrap.
  if (size < kHeaderBytes + 8 || !fill(header, sizeof header)) return std::nullopt;
  const std::string_view head(header, sizeof header);
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || got<std::uint32_t>(head, sizeof kMagic) != kByteOrder ||
      got<std::uint32_t>(head, sizeof kMagic + 4) != sizeof(Record))
    return std::nullopt;
  const auto count = got<std::uint64_t>(head, sizeof kMagic + 8);
  const auto names_bytes = got<std::uint64_t>(head, sizeof kMagic + 16);
  const std::uint64_t room = size - kHeaderBytes - 8;
  // Dividing first keeps a huge count from overflowing the product and bounds the resizes below by
  // `size`. For 236 bytes `room` is 180: count 2 passes as 180 / 88 = 2, and names_bytes must be
  // 180 - 176 = 4.
  if (count > room / sizeof(Record) || names_bytes != room - count * sizeof(Record)) return std::nullopt;
  // Read straight into the records and the paths, the checksum taken on the way.
  StatCache cache;
  cache.records_.resize(count);
  cache.names_.resize(names_bytes);
  std::uint64_t stored = 0;
  if (!fill(cache.records_.data(), count * sizeof(Record)) || !fill(cache.names_.data(), names_bytes) ||
      !fill(&stored, sizeof stored))
    return std::nullopt;
  Checksum sum(size - 8);
  sum.add(header, sizeof header);
  sum.add(reinterpret_cast<const char*>(cache.records_.data()), count * sizeof(Record));
  sum.add(cache.names_.data(), names_bytes);
  if (sum.sum() != stored) return std::nullopt;
  // Every path within the paths, none empty, in strictly rising order (so
  // lookups find them and no path is there twice).
  for (std::size_t i = 0; i < count; ++i) {
    const Record& r = cache.records_[i];
    // name_at is checked first so the subtraction cannot wrap. sorted_ is true from the start in a
    // new cache, and the order check below is what makes that hold.
    if (r.name_size == 0 || r.name_at > names_bytes || r.name_size > names_bytes - r.name_at) return std::nullopt;
    if (i > 0 && !(cache.name_of(cache.records_[i - 1]) < cache.name_of(r))) return std::nullopt;
  }
  return cache;
}

std::string stat_cache_path(const std::string& state_dir, const std::string& root) {
  std::error_code ec;
  // Normalised as text, without resolving links: /a/b, /a/./b and /a/b/ share one cache, while a
  // link to /a/b gets its own.
  std::filesystem::path absolute = std::filesystem::absolute(root, ec);
  if (ec) absolute = root;
  std::string key = absolute.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  Sha256 sha;
  sha.update(key.data(), key.size());
  return (std::filesystem::path(state_dir) / "sync-stats" / sha.hex()).string();
}

StatCache load_stat_cache(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer. The checks use fstat on the
  // open descriptor, so they hold for the very file that is read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxCacheBytes)
    return {};
  auto read = StatCache::read_form(static_cast<std::uint64_t>(st.st_size), [&fd](void* into, std::size_t n) {
    auto* at = static_cast<char*>(into);
    while (n > 0) {
      const ssize_t got = ::read(fd.get(), at, n);
      if (got < 0 && errno == EINTR) continue;
      // A short read goes round again; end of file before n bytes means the file shrank after
      // fstat, and the cache is refused.
      if (got <= 0) return false;
      at += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  });
  return read ? std::move(*read) : StatCache();
}

void save_stat_cache(const std::string& path, const StatCache& cache) {
  const std::filesystem::path target(path);
  std::error_code ec;
  // The state directory as anyone may see it; the caches' own directory
  // for its user only, as the paths in it name the user's files.
  std::filesystem::create_directories(target.parent_path().parent_path(), ec);
  if (ec) return;
  if (::mkdir(target.parent_path().c_str(), 0700) != 0 && errno != EEXIST) return;
  // Not flushed to disk: a cache cut short by a crash fails its checksum
  // and is only rebuilt, which costs less than a flush on every save.
  (void)replace_file(target.parent_path().string(), target.filename().string(), cache.encode(), 0600, Flush::No);
  prune_stat_caches(target.parent_path().string(), wall_clock_ns());
}

void prune_stat_caches(const std::string& dir, std::int64_t now_ns) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_hex_digest(name)) continue;  // a cache's name; a temporary being written is named otherwise
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // SystemWorkspace::keep touches a cache that did not change, so this time tells its last use,
    // not just its last change.
    if (ns_of(st.st_mtim) < now_ns - kStatCacheUnusedNs) ::unlink(it->path().c_str());
  }
}

}  // namespace quorvel::edges
