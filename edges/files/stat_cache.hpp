// Digests of local files remembered by their status, so a sync pass reads
// again only the files that changed since the pass that hashed them.
//
// A remembered digest is trusted only while the file's device, inode, size,
// modification time and change time are all as they were when it was taken,
// and both times are older than that moment by more than a margin: a file
// written again within the same tick of the file system's clock keeps its
// times (and maybe its size), so a digest taken in that tick proves nothing
// about it. The change time cannot be set back by the file's writer, so a
// writer that restores the old modification time is still seen.
//
// The digests kept are those of the local files only; what the guest holds
// is never read from here.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::edges {

// Times on a whole second may come from a file system that keeps whole
// seconds (or two): the margin is longer than two seconds. Finer times tick
// with the kernel's coarse clock, a few milliseconds behind the one read
// here: the margin is many ticks.
inline constexpr std::int64_t kCoarseRacyMarginNs = 3'000'000'000;
inline constexpr std::int64_t kFineRacyMarginNs = 100'000'000;

struct FileStamp {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stamp_of(const struct stat& st);
std::int64_t racy_margin_ns(const FileStamp& stamp);

// The wall clock now, in nanoseconds since the epoch.
std::int64_t wall_clock_ns();

struct RememberedDigest {
  FileStamp stamp;
  std::int64_t hashed_at_ns = 0;  // when the bytes were read, on the wall clock
  std::string digest;             // lowercase hex SHA-256
};

// Entries are held flat, sorted by path, and looked up by binary search;
// the file form is the same records, so loading one copies bytes and
// checks them rather than building a table. Entries remembered out of
// order are sorted when next read (the last one for a path wins).
class StatCache {
 public:
  StatCache() = default;
  StatCache(const StatCache& other);
  StatCache& operator=(const StatCache& other);
  StatCache(StatCache&& other) noexcept;
  StatCache& operator=(StatCache&& other) noexcept;

  // The entry remembered for `rel` when `now` is its stamp and its digest
  // can be trusted; none otherwise.
  std::optional<RememberedDigest> trusted(std::string_view rel, const FileStamp& now) const;
  // Where `rel` is or would be among the entries, in path order, looked
  // for from `from` on, the place of a path before it: paths asked for in
  // rising order cost a step or two each rather than a search of the whole.
  // From the start when `rel` sorts before the entry ahead of `from`.
  std::size_t seek(std::string_view rel, std::size_t from = 0) const;
  // When the entry at `at` (where seek placed `rel`) was hashed, with its
  // digest's 32 bytes put in `bytes`, if it is `rel`'s and can be trusted
  // with `now` as its stamp; none otherwise. No text is made.
  std::optional<std::int64_t> trusted_at(std::size_t at, std::string_view rel, const FileStamp& now,
                                         std::uint8_t (&bytes)[32]) const;
  std::optional<RememberedDigest> find(std::string_view rel) const;
  // An entry whose digest is not 64 lowercase hex digits is not remembered.
  void remember(std::string_view rel, const RememberedDigest& entry);
  // The same from its parts, with no copy of the digest made on the way.
  void remember(std::string_view rel, const FileStamp& stamp, std::int64_t hashed_at_ns, std::string_view digest);
  // The same with the digest's 32 bytes.
  void remember(std::string_view rel, const FileStamp& stamp, std::int64_t hashed_at_ns,
                const std::uint8_t (&digest)[32]);
  // Every entry of `newer`, over this one's for the same path.
  void merge(const StatCache& newer);
  // Whether this cache holds every entry of `other` already, with the same
  // stamp and digest (when either was taken aside).
  bool covers(const StatCache& other) const;
  // Whether both hold the same entries, times of hashing included.
  bool same_as(const StatCache& other) const;
  std::size_t size() const;
  void reserve(std::size_t n);

  std::string encode() const;
  // None when the bytes are not a whole cache written by encode.
  static std::optional<StatCache> decode(std::string_view bytes);
  // The same for a form of `size` bytes read in turn by `fill`, which fills
  // the room it is given with the bytes that come next or says it cannot.
  static std::optional<StatCache> read_form(std::uint64_t size, const std::function<bool(void*, std::size_t)>& fill);

  // One entry as it lies in memory and in the file.
  struct Record {
    std::uint64_t dev, ino, size;
    std::int64_t mtime_ns, ctime_ns, hashed_at_ns;
    std::uint8_t digest[32];
    std::uint32_t name_at, name_size;  // in the names
  };

 private:
  std::string_view name_of(const Record& r) const { return {names_.data() + r.name_at, r.name_size}; }
  const Record* lookup(std::string_view rel) const;
  // Sorts the records by path when they are not, keeping the last of each path.
  void settle() const;

  mutable std::vector<Record> records_;
  mutable std::string names_;
  mutable std::atomic<bool> sorted_{true};
  mutable std::mutex settling_;
};

// The 32 bytes of a digest given as 64 lowercase hex digits; false when it
// is not one.
bool digest_from_hex(std::string_view hex, std::uint8_t (&out)[32]);

// The checksum that closes a cache's file, over every byte before it.
std::uint64_t stat_cache_checksum(std::string_view bytes);

// Where the cache for the tree at `root` lives under `state_dir`.
std::string stat_cache_path(const std::string& state_dir, const std::string& root);
// The cache at `path`; empty when it is missing, unreadable or damaged.
StatCache load_stat_cache(const std::string& path);
// Written beside `path` and renamed over it; a failure leaves the old one
// and is otherwise ignored (the cache only saves reading). The caches of
// trees not synced for kStatCacheUnusedNs are removed then.
void save_stat_cache(const std::string& path, const StatCache& cache);

// Thirty days.
inline constexpr std::int64_t kStatCacheUnusedNs = 30LL * 24 * 3600 * 1'000'000'000;
// Removes the caches in `dir` last written more than kStatCacheUnusedNs
// before `now_ns`; any other file is left.
void prune_stat_caches(const std::string& dir, std::int64_t now_ns);

}  // namespace quorvel::edges
