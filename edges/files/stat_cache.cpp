#include "edges/files/stat_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <filesystem>

#include "edges/crypto/sha256.hpp"
#include "edges/files/fd.hpp"

namespace quorvel::edges {
namespace {

constexpr std::string_view kHeader = "quorvel-stat-cache 1";
constexpr std::string_view kTrailer = "end ";
constexpr std::size_t kMaxCacheBytes = 256u << 20;

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Reads records separated by NUL, fields by single spaces.
class Fields {
 public:
  explicit Fields(std::string_view record) : rest_(record) {}
  template <class N>
  bool number(N& out) {
    const std::size_t space = rest_.find(' ');
    if (space == std::string_view::npos) return false;
    const auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + space, out);
    if (ec != std::errc() || end != rest_.data() + space || space == 0) return false;
    rest_.remove_prefix(space + 1);
    return true;
  }
  bool word(std::string_view& out) {
    const std::size_t space = rest_.find(' ');
    if (space == std::string_view::npos) return false;
    out = rest_.substr(0, space);
    rest_.remove_prefix(space + 1);
    return true;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

std::int64_t racy_margin_ns(const FileStamp& stamp) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  return stamp.mtime_ns % kSecond == 0 || stamp.ctime_ns % kSecond == 0 ? kCoarseRacyMarginNs : kFineRacyMarginNs;
}

std::int64_t wall_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

const std::string* StatCache::trusted(const std::string& rel, const FileStamp& now) const {
  const RememberedDigest* entry = find(rel);
  if (entry == nullptr || entry->stamp != now) return nullptr;
  const std::int64_t settled = entry->hashed_at_ns - racy_margin_ns(now);
  if (now.mtime_ns >= settled || now.ctime_ns >= settled) return nullptr;
  return &entry->digest;
}

const RememberedDigest* StatCache::find(const std::string& rel) const {
  auto it = entries_.find(rel);
  return it == entries_.end() ? nullptr : &it->second;
}

void StatCache::remember(std::string rel, RememberedDigest entry) {
  entries_.insert_or_assign(std::move(rel), std::move(entry));
}

void StatCache::merge(StatCache newer) {
  for (auto& [rel, entry] : newer.entries_) entries_.insert_or_assign(rel, std::move(entry));
}

bool StatCache::covers(const StatCache& other) const {
  for (const auto& [rel, entry] : other.entries_) {
    const RememberedDigest* held = find(rel);
    if (held == nullptr || held->stamp != entry.stamp || held->digest != entry.digest) return false;
  }
  return true;
}

std::string StatCache::encode() const {
  std::string out;
  out.reserve(kHeader.size() + 1 + entries_.size() * 200 + 32);
  out += kHeader;
  out += '\0';
  char number[24];
  auto put = [&](auto n) {
    const auto [end, ec] = std::to_chars(number, number + sizeof number, n);
    out.append(number, end);
    out += ' ';
  };
  for (const auto& [rel, e] : entries_) {
    put(e.stamp.dev);
    put(e.stamp.ino);
    put(e.stamp.size);
    put(e.stamp.mtime_ns);
    put(e.stamp.ctime_ns);
    put(e.hashed_at_ns);
    out += e.digest;
    out += ' ';
    out += rel;
    out += '\0';
  }
  out += kTrailer;
  out += std::to_string(entries_.size());
  out += '\0';
  return out;
}

std::optional<StatCache> StatCache::decode(std::string_view bytes) {
  auto next = [&bytes](std::string_view& record) {
    const std::size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) return false;
    record = bytes.substr(0, nul);
    bytes.remove_prefix(nul + 1);
    return true;
  };
  std::string_view record;
  if (!next(record) || record != kHeader) return std::nullopt;
  StatCache cache;
  cache.entries_.reserve(bytes.size() / 128);
  for (;;) {
    if (!next(record)) return std::nullopt;
    if (record.starts_with(kTrailer)) {
      std::size_t count = 0;
      const std::string_view n = record.substr(kTrailer.size());
      const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), count);
      if (ec != std::errc() || end != n.data() + n.size() || n.empty() || !bytes.empty() ||
          count != cache.entries_.size())
        return std::nullopt;
      return cache;
    }
    Fields f(record);
    RememberedDigest e;
    std::string_view digest;
    if (!f.number(e.stamp.dev) || !f.number(e.stamp.ino) || !f.number(e.stamp.size) || !f.number(e.stamp.mtime_ns) ||
        !f.number(e.stamp.ctime_ns) || !f.number(e.hashed_at_ns) || !f.word(digest) || !is_hex_digest(digest) ||
        f.rest().empty())
      return std::nullopt;
    e.digest = std::string(digest);
    if (!cache.entries_.emplace(std::string(f.rest()), std::move(e)).second) return std::nullopt;
  }
}

std::string stat_cache_path(const std::string& state_dir, const std::string& root) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(root, ec);
  if (ec) absolute = root;
  std::string key = absolute.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  Sha256 sha;
  sha.update(key.data(), key.size());
  return (std::filesystem::path(state_dir) / "sync-stats" / sha.hex()).string();
}

StatCache load_stat_cache(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxCacheBytes)
    return {};
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  auto decoded = StatCache::decode(bytes);
  return decoded ? std::move(*decoded) : StatCache();
}

void save_stat_cache(const std::string& path, const StatCache& cache) {
  const std::filesystem::path target(path);
  std::error_code ec;
  // The state directory as anyone may see it; the caches' own directory
  // for its user only, as the paths in it name the user's files.
  std::filesystem::create_directories(target.parent_path().parent_path(), ec);
  if (ec) return;
  if (::mkdir(target.parent_path().c_str(), 0700) != 0 && errno != EEXIST) return;
  std::string scratch = path + ".XXXXXX";
  Fd fd(::mkostemp(scratch.data(), O_CLOEXEC));
  if (!fd) return;
  const std::string bytes = cache.encode();
  std::size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<std::size_t>(n);
  }
  if (put != bytes.size() || fd.close() != 0 || ::rename(scratch.c_str(), path.c_str()) != 0)
    ::unlink(scratch.c_str());
  prune_stat_caches(target.parent_path().string(), wall_clock_ns());
}

void prune_stat_caches(const std::string& dir, std::int64_t now_ns) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_hex_digest(name)) continue;  // a cache's name; a scratch file being written has a suffix
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (ns_of(st.st_mtim) < now_ns - kStatCacheUnusedNs) ::unlink(it->path().c_str());
  }
}

}  // namespace quorvel::edges
