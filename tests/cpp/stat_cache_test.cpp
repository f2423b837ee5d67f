// Digests remembered by file status: when one is trusted, the cache's own
// file form, and a scan that takes its digests from it.
#include "edges/files/stat_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/session/tree_shape.hpp"
#include "edges/crypto/sha256.hpp"
#include "edges/files/local_tree.hpp"
#include "edges/files/system_workspace.hpp"
#include "scratch_dir.hpp"

namespace quorvel::edges {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::Scratch;

constexpr std::int64_t kSecond = 1'000'000'000;
const std::string kDigestA(64, 'a');

void write(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string sha_hex(std::string_view data) {
  Sha256 sha;
  sha.update(data.data(), data.size());
  return sha.hex();
}

FileStamp stamp_at(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return stamp_of(st);
}

TEST(StatCache, TrustsADigestOnlyForTheSameStampTakenWellAfterTheFileLastChanged) {
  const FileStamp base{1, 2, 3, 100 * kSecond + 5, 100 * kSecond + 7};  // a file system keeping nanoseconds
  auto with = [&](auto change) {
    FileStamp s = base;
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    std::int64_t hashed_at;  // the remembered entry is "f" with the base stamp
    std::string rel;         // asked
    FileStamp now;           // asked
    bool trusted;
  };
  const Case cases[] = {
      {"unchanged", 200 * kSecond, "f", base, true},
      {"another device", 200 * kSecond, "f", with([](FileStamp& s) { s.dev = 9; }), false},
      {"another inode (replaced)", 200 * kSecond, "f", with([](FileStamp& s) { s.ino = 9; }), false},
      {"another size", 200 * kSecond, "f", with([](FileStamp& s) { s.size = 4; }), false},
      {"modified", 200 * kSecond, "f", with([](FileStamp& s) { s.mtime_ns += 1; }), false},
      {"changed, modification time put back", 200 * kSecond, "f", with([](FileStamp& s) { s.ctime_ns += 1; }),
       false},
      {"another path", 200 * kSecond, "g", base, false},
      // Hashed within the margin after the file's last change: a write in
      // that tick would have left the stamp as it is.
      {"hashed as it was written", 100 * kSecond + 7, "f", base, false},
      {"hashed just inside the margin", 100 * kSecond + 7 + kFineRacyMarginNs, "f", base, false},
      {"hashed just past the margin", 100 * kSecond + 8 + kFineRacyMarginNs, "f", base, true},
      {"hashed before it was written (clock set back)", 50 * kSecond, "f", base, false},
  };
  // Times on whole seconds, as a file system keeping seconds (or two) has
  // them: the margin is wider.
  const FileStamp coarse{1, 2, 3, 100 * kSecond, 100 * kSecond};
  const Case on_seconds[] = {
      {"hashed within two seconds", 102 * kSecond, "f", coarse, false},
      {"hashed just inside the wide margin", 100 * kSecond + kCoarseRacyMarginNs, "f", coarse, false},
      {"hashed just past the wide margin", 100 * kSecond + kCoarseRacyMarginNs + 1, "f", coarse, true},
      {"modification time on a second, change time finer", 102 * kSecond, "f",
       FileStamp{1, 2, 3, 100 * kSecond, 100 * kSecond + 7}, false},
  };
  for (const Case& c : on_seconds) {
    StatCache cache;
    cache.remember("f", RememberedDigest{c.now, c.hashed_at, kDigestA});
    EXPECT_EQ(cache.trusted(c.rel, c.now).has_value(), c.trusted) << c.what;
  }
  for (const Case& c : cases) {
    StatCache cache;
    cache.remember("f", RememberedDigest{base, c.hashed_at, kDigestA});
    const auto digest = cache.trusted(c.rel, c.now);
    EXPECT_EQ(digest.has_value(), c.trusted) << c.what;
    if (digest) {
      EXPECT_EQ(digest->digest, kDigestA) << c.what;
    }
    // Asked at its place for the digest's bytes, the same answer, and the bytes.
    std::uint8_t bytes[32] = {};
    const auto hashed_at = cache.trusted_at(cache.seek(c.rel), c.rel, c.now, bytes);
    EXPECT_EQ(hashed_at.has_value(), c.trusted) << c.what;
    if (hashed_at) {
      EXPECT_EQ(*hashed_at, c.hashed_at) << c.what;
      EXPECT_EQ(std::count(std::begin(bytes), std::end(bytes), 0xAA), 32) << c.what;
    }
  }
}

// The place of a path among the entries, whatever place it is looked for
// from: the same as a search from the start, which a scan relies on when it
// asks in rising order from the last place found (and a caller asking out
// of order must still be answered right).
TEST(StatCache, SeeksAPathsPlaceFromAnyStartAsASearchOfTheWholeWould) {
  StatCache cache;
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) paths.push_back("d/f" + std::to_string(1000 + 3 * i));  // f1000, f1003, ...
  paths.push_back("d\xff");
  paths.push_back("e");
  for (const std::string& p : paths) cache.remember(p, RememberedDigest{FileStamp{}, 0, kDigestA});
  std::sort(paths.begin(), paths.end());
  auto expected = [&](std::string_view rel) {
    return static_cast<std::size_t>(std::lower_bound(paths.begin(), paths.end(), rel) - paths.begin());
  };
  const std::string asked[] = {"",       "a",      "d/f1000", "d/f1001", "d/f1003", "d/f1450",
                               "d/f1897", "d/f1898", "d/f2",    "d\xff",   "d\xff" "0",  "e",
                               "e/x",    "z"};
  const std::size_t froms[] = {0, 1, 2, 7, 64, 150, 299, 300, 301, 302, 303, 10'000};
  for (const std::string& rel : asked)
    for (const std::size_t from : froms)
      EXPECT_EQ(cache.seek(rel, from), expected(rel)) << rel << " from " << from;
  // In rising order, each from the place of the one before.
  std::size_t at = 0;
  for (const std::string& rel : asked) {
    at = cache.seek(rel, at);
    EXPECT_EQ(at, expected(rel)) << rel << " in turn";
  }
  EXPECT_EQ(StatCache().seek("a", 5), 0u);
}

TEST(StatCache, ItsFileFormRoundTripsAndRefusesAnythingDamaged) {
  StatCache cache;
  cache.remember("a b/c\nd", RememberedDigest{{1, 2, 3, -4, 5}, 6, kDigestA});
  cache.remember("x", RememberedDigest{{18446744073709551615ull, 0, 0, 0, 0}, 0, std::string(64, '0')});
  const std::string bytes = cache.encode();
  auto back = StatCache::decode(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  ASSERT_TRUE(back->find("a b/c\nd"));
  EXPECT_EQ(back->find("a b/c\nd")->stamp, (FileStamp{1, 2, 3, -4, 5}));
  EXPECT_EQ(back->find("a b/c\nd")->hashed_at_ns, 6);
  EXPECT_EQ(back->find("x")->stamp.dev, 18446744073709551615ull);

  // The file: a 48-byte header (the count at 32), 88-byte records (a
  // record's path at 80, its length at 84), the paths, then the checksum.
  // Damage under a checksum made good again must be caught by the checks
  // of the form itself.
  auto resealed = [&](std::size_t at, auto value) {
    std::string b = bytes.substr(0, bytes.size() - 8);
    std::memcpy(b.data() + at, &value, sizeof value);
    const std::uint64_t sum = stat_cache_checksum(b);
    return b.append(reinterpret_cast<const char*>(&sum), 8);
  };
  const std::size_t first = 48, second = 48 + 88;  // "a b/c\nd", then "x"
  std::string swapped = bytes.substr(0, bytes.size() - 8);
  std::swap_ranges(swapped.begin() + first, swapped.begin() + second, swapped.begin() + second);
  const std::uint64_t swapped_sum = stat_cache_checksum(swapped);
  swapped.append(reinterpret_cast<const char*>(&swapped_sum), 8);
  std::string flipped = bytes;
  flipped[first + 10] ^= 1;
  const struct {
    const char* what;
    std::string bytes;
  } damaged[] = {
      {"empty", ""},
      {"zeros", std::string(200, '\0')},
      {"cut short", bytes.substr(0, bytes.size() - 3)},
      {"bytes after the end", bytes + "x"},
      {"a bit of a stamp flipped", flipped},
      {"the earlier text form", std::string("quorvel-stat-cache 1") + '\0' + "1 2 3 4 5 6 " + kDigestA + " p" + '\0' +
                                    "end 1" + '\0'},
      {"another version", resealed(19, '3')},
      {"another byte order", resealed(24, std::uint32_t{0x04030201})},
      {"a count too large", resealed(32, std::uint64_t{3})},
      {"a count too small", resealed(32, std::uint64_t{1})},
      {"a path past the paths", resealed(second + 84, std::uint32_t{2})},
      {"a path far past the paths", resealed(second + 80, std::uint32_t{0xFFFFFFFF})},
      {"an empty path", resealed(second + 84, std::uint32_t{0})},
      {"a path twice", resealed(second + 80, std::uint64_t{7} << 32)},
      {"paths out of order", swapped},
  };
  ASSERT_TRUE(StatCache::decode(resealed(first, std::uint64_t{1}))) << "resealing alone keeps it whole";
  for (const auto& d : damaged) EXPECT_FALSE(StatCache::decode(d.bytes)) << d.what;

  // Read from its file, the form is checked alike (a damaged one reads as empty).
  Scratch s;
  const std::string path = s / "cache";
  write(path, bytes);
  const StatCache loaded = load_stat_cache(path);
  EXPECT_TRUE(loaded.same_as(*back));
  for (const auto& d : damaged) {
    write(path, d.bytes);
    EXPECT_EQ(load_stat_cache(path).size(), 0u) << d.what;
  }
}

TEST(StatCache, KeepsTheLastEntryForAPathHoweverTheEntriesCame) {
  const RememberedDigest one{{1, 1, 1, 1, 1}, 1, std::string(64, '1')};
  const RememberedDigest two{{2, 2, 2, 2, 2}, 2, std::string(64, '2')};
  const RememberedDigest three{{3, 3, 3, 3, 3}, 3, std::string(64, '3')};
  using Entries = std::vector<std::pair<std::string, RememberedDigest>>;
  const struct {
    const char* what;
    Entries first, second;  // the second remembered after, or merged over
    Entries held;           // in path order
  } cases[] = {
      {"in order", {{"a", one}, {"b", two}}, {}, {{"a", one}, {"b", two}}},
      {"out of order", {{"b", two}, {"a", one}, {"c", three}}, {}, {{"a", one}, {"b", two}, {"c", three}}},
      {"a path again", {{"b", one}, {"a", one}, {"b", two}}, {}, {{"a", one}, {"b", two}}},
      {"a path again at the end", {{"a", one}, {"a", two}}, {}, {{"a", two}}},
      {"newer over older", {{"a", one}, {"b", one}}, {{"b", two}, {"c", three}}, {{"a", one}, {"b", two}, {"c", three}}},
      {"newer before older", {{"b", one}, {"c", one}}, {{"a", three}, {"c", two}}, {{"a", three}, {"b", one}, {"c", two}}},
      {"nothing newer", {{"a", one}}, {}, {{"a", one}}},
      {"nothing older", {}, {{"a", one}}, {{"a", one}}},
      {"a slash sorts before a letter", {{"a/b", one}, {"a", two}, {"a-b", three}}, {},
       {{"a", two}, {"a-b", three}, {"a/b", one}}},
  };
  auto same = [](const std::optional<RememberedDigest>& got, const RememberedDigest& want) {
    return got && got->stamp == want.stamp && got->hashed_at_ns == want.hashed_at_ns && got->digest == want.digest;
  };
  for (const auto& c : cases) {
    for (const bool merged : {false, true}) {
      StatCache cache, newer;
      for (const auto& [rel, e] : c.first) cache.remember(rel, e);
      for (const auto& [rel, e] : c.second) (merged ? newer : cache).remember(rel, e);
      if (merged) {
        cache.merge(newer);
        EXPECT_TRUE(cache.covers(newer)) << c.what;
      }
      ASSERT_EQ(cache.size(), c.held.size()) << c.what << (merged ? " merged" : "");
      for (const auto& [rel, e] : c.held) EXPECT_TRUE(same(cache.find(rel), e)) << c.what << " " << rel;
      auto back = StatCache::decode(cache.encode());
      ASSERT_TRUE(back) << c.what;
      EXPECT_TRUE(back->same_as(cache)) << c.what;
      StatCache copy = *back;
      EXPECT_TRUE(copy.same_as(cache) && cache.covers(copy) && copy.covers(cache)) << c.what;
    }
  }
  // Covering asks for the same stamp and digest at every path; sameness
  // asks for the same time of hashing too, and nothing more.
  StatCache a, b, c, d;
  a.remember("p", one);
  a.remember("q", two);
  b.remember("p", one);
  c.remember("p", RememberedDigest{one.stamp, 9, one.digest});
  d.remember("p", RememberedDigest{one.stamp, 1, std::string(64, 'f')});
  EXPECT_TRUE(a.covers(b));
  EXPECT_FALSE(b.covers(a));
  EXPECT_FALSE(a.same_as(b));
  EXPECT_TRUE(b.covers(c));
  EXPECT_FALSE(b.same_as(c));
  EXPECT_FALSE(b.covers(d));
  // A digest that is not lowercase hex is not remembered.
  StatCache bad;
  bad.remember("p", RememberedDigest{one.stamp, 1, std::string(64, 'A')});
  bad.remember("q", RememberedDigest{one.stamp, 1, "abc"});
  EXPECT_EQ(bad.size(), 0u);
}

TEST(StatCache, IsSavedForItsUserAloneAndADamagedFileReadsAsEmpty) {
  Scratch s;
  const std::string path = stat_cache_path(s / "state", s / "tree");
  EXPECT_EQ(path, stat_cache_path(s / "state", s / "tree/"));
  EXPECT_NE(path, stat_cache_path(s / "state", s / "other"));
  EXPECT_EQ(load_stat_cache(path).size(), 0u);  // none yet
  StatCache cache;
  cache.remember("f", RememberedDigest{{1, 2, 3, 4, 5}, 6, kDigestA});
  save_stat_cache(path, cache);
  EXPECT_EQ(load_stat_cache(path).size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string bytes = cache.encode();
  bytes[bytes.size() / 2] = '\0';
  write(path, bytes);
  EXPECT_EQ(load_stat_cache(path).size(), 0u);
}

TEST(StatCache, CachesOfTreesNotSyncedForThirtyDaysAreRemovedWhenOneIsSaved) {
  Scratch s;
  const std::string dir = s / "state/sync-stats";
  const std::string path = stat_cache_path(s / "state", s / "tree");
  ASSERT_EQ(fs::path(path).parent_path().string(), dir);
  const std::string stale = dir + "/" + std::string(64, 'a'), recent = dir + "/" + std::string(64, 'b');
  const std::string other = dir + "/notes.txt", scratch = dir + "/" + std::string(64, 'c') + ".Ab12Cd";
  const std::int64_t day = 24 * 3600 * kSecond;
  const struct {
    std::string path;
    std::int64_t age_ns;
    bool kept;
  } files[] = {
      {stale, 31 * day, false},
      {recent, 29 * day, true},
      {other, 400 * day, true},    // not a cache's name
      {scratch, 400 * day, true},  // another writer's scratch file
  };
  for (const auto& f : files) {
    write(f.path, "x");
    const std::int64_t at = wall_clock_ns() - f.age_ns;
    const struct timespec times[2] = {{at / kSecond, at % kSecond}, {at / kSecond, at % kSecond}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), times, 0), 0);
  }
  save_stat_cache(path, StatCache());
  EXPECT_TRUE(fs::exists(path));
  for (const auto& f : files) EXPECT_EQ(fs::exists(f.path), f.kept) << f.path;
}

TEST(ScanTree, TakesTrustedDigestsFromTheCacheAndReadsEveryOtherFile) {
  Scratch s;
  const std::string root = s / "tree";
  write(root + "/kept", "kept");
  write(root + "/edited", "before");
  write(root + "/fresh", "fresh");
  const std::int64_t later = wall_clock_ns() + 10 * kSecond;  // as if hashed well after the writes
  StatCache known;
  known.remember("kept", RememberedDigest{stamp_at(root + "/kept"), later, kDigestA});
  known.remember("edited", RememberedDigest{stamp_at(root + "/edited"), later, kDigestA});
  // Edited with the same size, the modification time put back: the change
  // time still moves.
  struct stat before {};
  ASSERT_EQ(::stat((root + "/edited").c_str(), &before), 0);
  ::usleep(20'000);
  write(root + "/edited", "after!");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/edited").c_str(), times, 0), 0);
  ASSERT_NE(stamp_at(root + "/edited").ctime_ns, stamp_of(before).ctime_ns);

  StatCache seen;
  auto scanned = scan_tree(root, true, &known, &seen);
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  EXPECT_EQ(scanned->files, (session::PathTable{
                                {"kept", kDigestA}, {"edited", sha_hex("after!")}, {"fresh", sha_hex("fresh")}}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.find("kept")->hashed_at_ns, later);  // kept as it was trusted
  EXPECT_EQ(seen.find("edited")->stamp, stamp_at(root + "/edited"));
  EXPECT_EQ(seen.find("edited")->digest, sha_hex("after!"));
  EXPECT_LT(seen.find("fresh")->hashed_at_ns, later);

  // Without hashing nothing is read nor remembered.
  StatCache none;
  auto listed = scan_tree(root, false, &known, &none);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->files.at("kept"), "");
  EXPECT_EQ(none.size(), 0u);
}

TEST(ScanTree, LoadsTheRememberedDigestsOnceWhileListingAndAFailedLoadEndsTheWalk) {
  Scratch s;
  const std::string root = s / "tree";
  for (int d = 0; d < 40; ++d)
    for (int f = 0; f < 5; ++f) write(root + "/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
  const std::int64_t later = wall_clock_ns() + 10 * kSecond;
  StatCache known;
  for (int d = 0; d < 40; ++d) {
    const std::string rel = "d" + std::to_string(d) + "/f3";
    known.remember(rel, RememberedDigest{stamp_at(root + "/" + rel), later, kDigestA});
  }
  // A slow load finds the directories listed before it is in: their files
  // are checked, and those not remembered hashed, once it is.
  for (const int load_ms : {0, 30}) {
    int loads = 0;
    const std::function<const StatCache*()> load = [&] {
      ++loads;
      ::usleep(static_cast<useconds_t>(load_ms) * 1000);
      return &known;
    };
    StatCache seen;
    auto scanned = scan_tree(root, true, load, &seen);
    ASSERT_TRUE(scanned.ok()) << scanned.error().message();
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(scanned->files.size(), 200u);
    for (int d = 0; d < 40; ++d) {
      const std::string dir = "d" + std::to_string(d);
      EXPECT_EQ(scanned->files.at(dir + "/f3"), kDigestA) << load_ms;  // taken from the load, not read
      EXPECT_EQ(scanned->files.at(dir + "/f4"), sha_hex("x")) << load_ms;
    }
    EXPECT_EQ(seen.size(), 200u);
  }

  // A load that fails is the walk's failure, once every thread has stopped,
  // also with checks waiting for it.
  for (const int load_ms : {0, 30}) {
    const std::function<const StatCache*()> failing = [load_ms]() -> const StatCache* {
      ::usleep(static_cast<useconds_t>(load_ms) * 1000);
      throw std::runtime_error("the cache could not be read");
    };
    EXPECT_THROW(scan_tree(root, true, failing, nullptr), std::runtime_error);
  }
  // Without hashing nothing is loaded.
  int loads = 0;
  const std::function<const StatCache*()> counted = [&] {
    ++loads;
    return &known;
  };
  EXPECT_TRUE(scan_tree(root, false, counted, nullptr).ok());
  EXPECT_EQ(loads, 0);
}


TEST(ScanTree, RemembersEveryFileWhateverOrderItsDirectoriesListThem) {
  // Names that sort differently on their own than as the start of a path:
  // "a.txt" < "a/x" though "a" < "a.txt".
  const std::vector<std::string> tricky = {"a/x", "a.txt", "a-b/y", "a b", "a0", "b/a/z", "b/a.z", "b/a!",
                                           "a.d/q", "a/b/c", "a/b.c", "a/b-c/d", "z"};
  // With enough files around them, the manifest, the shape and the cache
  // are filled by passes of their own; with enough beside them in the root,
  // the root is listed and stat-ed in runs, each sorted on its own.
  for (const auto& [filler, in_root] : {std::pair{0, false}, std::pair{2100, false}, std::pair{5000, true}}) {
    for (const bool hash : {true, false}) {
      Scratch s;
      const std::string root = s / "tree";
      std::vector<std::string> files = tricky;
      std::set<std::string> dirs{"a", "a-b", "a.d", "b", "b/a", "a/b", "a/b-c"};
      for (int i = 0; i < filler; ++i) {
        const std::string dir = in_root ? "" : "b/a/n" + std::to_string(i % 30);
        // In the root: names alike in their first eight bytes among them.
        const std::string name = i % 2 ? "a" + std::to_string(i) + ".f" : "a-b.long." + std::to_string(i);
        files.push_back(in_root ? name : dir + "/f" + std::to_string(i));
        if (!in_root) dirs.insert(dir);
      }
      session::PathTable want;
      for (const auto& f : files) {
        write(root + "/" + f, f);
        want.add(f, hash ? sha_hex(f) : "");
      }
      want.sort();
      ASSERT_EQ(::symlink("t", (root + "/a.l").c_str()), 0);
      StatCache seen;
      session::TreeShape shape;
      auto scanned = scan_tree(root, hash, nullptr, &seen, &shape);
      ASSERT_TRUE(scanned.ok()) << scanned.error().message();
      EXPECT_EQ(scanned->files, want);
      EXPECT_EQ(scanned->symlinks, (std::map<std::string, std::string>{{"a.l", "t"}}));
      EXPECT_EQ(scanned->dirs, dirs);
      ASSERT_EQ(seen.size(), hash ? files.size() : 0u);
      ASSERT_EQ(shape.size(), files.size() + dirs.size() + 1);
      for (const auto& f : files) {
        if (hash) {
          EXPECT_EQ(seen.find(f)->digest, sha_hex(f)) << f;
        }
        const auto at = shape.find(f);
        ASSERT_TRUE(at) << f;
        EXPECT_EQ(shape[*at].kind, session::TreeShape::Kind::File) << f;
        EXPECT_EQ(shape[*at].size, f.size()) << f;
      }
      for (const auto& d : dirs) {
        const auto at = shape.find(d);
        ASSERT_TRUE(at) << d;
        EXPECT_EQ(shape[*at].kind, session::TreeShape::Kind::Dir) << d;
      }
      const auto link = shape.find("a.l");
      ASSERT_TRUE(link);
      EXPECT_EQ(shape[*link].target, "t");
      auto back = StatCache::decode(seen.encode());
      ASSERT_TRUE(back);
      EXPECT_TRUE(back->same_as(seen));
    }
  }
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SystemWorkspace, RewritesATreesCacheOnlyWhenItChangedAndTouchesItOtherwise) {
  Scratch s;
  ASSERT_EQ(::setenv("QUORVEL_STATE_DIR", (s / "state").c_str(), 1), 0);
  const std::string root = s / "tree";
  write(root + "/a", "a");
  write(root + "/d/b", "b");
  ::usleep(150'000);  // past the margin, so the digests taken next are trusted after
  SystemWorkspace workspace;
  ASSERT_TRUE(workspace.scan(root, true).ok());
  workspace.settle();
  const std::string path = stat_cache_path(s / "state", root);
  ASSERT_EQ(load_stat_cache(path).size(), 2u);

  const struct {
    const char* what;
    std::function<void()> change;
    bool rewritten;
    std::size_t held;
  } steps[] = {
      {"nothing changed", [] {}, false, 2},
      {"the cache removed", [&] { fs::remove(path); }, true, 2},
      {"a file edited", [&] { write(root + "/a", "a, longer"); }, true, 2},
      {"a file added", [&] { write(root + "/d/c", "c"); }, true, 3},
      {"a file removed", [&] { fs::remove(root + "/d/b"); }, true, 2},
  };
  for (const auto& step : steps) {
    // Dated long ago, so a touch shows.
    const std::int64_t old = wall_clock_ns() - 10 * 24 * 3600 * kSecond;
    const struct timespec times[2] = {{old / kSecond, 0}, {old / kSecond, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << step.what;
    step.change();
    const std::string before = read_all(path);
    struct stat was {};
    ::stat(path.c_str(), &was);  // a file written anew has another inode: the old one lives until the rename
    ASSERT_TRUE(workspace.scan(root, true).ok()) << step.what;
    workspace.settle();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << step.what;
    EXPECT_GT(st.st_mtim.tv_sec, old / kSecond + 3600) << step.what;
    EXPECT_EQ(read_all(path) != before, step.rewritten) << step.what;
    EXPECT_EQ(st.st_ino != was.st_ino, step.rewritten) << step.what;
    const StatCache held = load_stat_cache(path);
    EXPECT_EQ(held.size(), step.held) << step.what;
    EXPECT_TRUE(held.same_as(StatCache::decode(read_all(path)).value_or(StatCache()))) << step.what;
  }
  const StatCache last = load_stat_cache(path);
  EXPECT_EQ(last.find("a")->digest, sha_hex("a, longer"));
  EXPECT_TRUE(last.find("d/c"));
  EXPECT_FALSE(last.find("d/b"));
  ::unsetenv("QUORVEL_STATE_DIR");
}

}  // namespace
}  // namespace quorvel::edges
