// The local tree a sync sends: the scan's budgets and what it records, and
// packing members that changed since the scan.
#include "edges/files/local_tree.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "domain/session/sync_plan.hpp"
#include "edges/crypto/sha256.hpp"
#include "edges/files/archive_packer.hpp"
#include "scratch_dir.hpp"

namespace quorvel::edges {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::Scratch;

constexpr const char* kSkipped = R"([".git", "target", "node_modules", ".venv"])";

void write(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

void sparse(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Names in the order the directory lists them, as the walk meets them.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(ScanTree, RecordsFilesLinksAndDirectoriesAndLeavesTheRestOut) {
  Scratch s;
  const std::string root = s / "tree";
  write(root + "/a.txt", "A");
  write(root + "/src/b.rs", "");
  write(root + "/node_modules/x.js", "x");
  write(root + "/deep/target", "file named target");
  write(root + "/deep/.git/config", "c");
  write(root + "/deep/.venv/bin/py", "p");
  fs::create_directory_symlink("/etc", root + "/outside");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);  // skipped, and never opened
  auto scanned = scan_tree(root);
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  const session::Manifest& m = scanned.value();
  EXPECT_EQ(m.files, (session::PathTable{
                         {"a.txt", "559aead08264d5795d3909718cdd05abd49572e84fe55590eef31a88a08fdffd"},
                         {"src/b.rs", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}));
  EXPECT_EQ(m.symlinks, (std::map<std::string, std::string>{{"outside", "/etc"}}));
  EXPECT_EQ(m.dirs, (std::set<std::string>{"deep", "src"}));
}

TEST(ScanTree, TheMemberBudgetIsOneHundredThousand) {
  Scratch s;
  const std::string root = s / "tree";
  fs::create_directories(root);
  for (int i = 0; i < 100'000; ++i) {
    const int fd = ::open((root + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_TRUE(scan_tree(root).ok());
  write(root + "/one-more", "");
  const std::string crossing = root + "/" + listing(root).back();
  auto refused = scan_tree(root);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(refused.error().message(), "the tree exceeds the 100000-member upload budget at " + crossing +
                                           ": the daemon refuses larger archives (" + kSkipped +
                                           " are already skipped)");
}

TEST(ScanTree, TheByteBudgetIsFiveHundredTwelveMebibytes) {
  Scratch s;
  const std::string root = s / "tree";
  fs::create_directories(root);
  sparse(root + "/big", 536'870'912);
  EXPECT_TRUE(scan_tree(root).ok());
  write(root + "/byte", "x");
  const std::string crossing = root + "/" + listing(root).back();
  auto refused = scan_tree(root);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "the tree exceeds the 512 MiB upload budget at " + crossing +
                ": the daemon refuses larger bodies. Move build output aside, or run against a smaller directory (" +
                kSkipped + " are already skipped)");
}

// A name the manifest would record as another (not UTF-8), or one the
// removal in the guest refuses (a backslash), would go up and never come
// down: the scan refuses it, by its path with its bytes escaped, wherever it
// is (a directory's name covers what it holds), unless it never travels.
TEST(ScanTree, RefusesANameSyncCouldSendButNeverRemove) {
  const std::string kNotUtf8 = "it is not UTF-8, and the guest's manifest records paths as UTF-8 text";
  const std::string kBackslash = "it holds a backslash, which the removal in the guest refuses";
  const std::string kManifest = "it is the name of the manifest every pass writes in the guest's /workspace";
  struct Case {
    std::string made;   // a file, under the tree
    std::string shown;  // how the message shows the refused name, under the tree
    std::string why;
  };
  const Case cases[] = {
      {"\xff.txt", "\\xff.txt", kNotUtf8},
      {"sub/d\xfe/inner", "sub/d\\xfe", kNotUtf8},
      {"caf\xc3", "caf\\xc3", kNotUtf8},
      {"\\", "\\\\", kBackslash},
      {"a\\b", "a\\\\b", kBackslash},
      {"sub/x\\", "sub/x\\\\", kBackslash},
      {".quorvel-sync-manifest.json", ".quorvel-sync-manifest.json", kManifest},
      {".quorvel-sync-manifest.json/inner", ".quorvel-sync-manifest.json", kManifest},
  };
  for (const Case& c : cases) {
    Scratch s;
    const std::string root = s / "tree";
    write(root + "/ok.txt", "fine");
    write(root + "/" + c.made, "x");
    auto refused = scan_tree(root);
    ASSERT_FALSE(refused.ok()) << c.shown;
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArg);
    EXPECT_EQ(refused.error().message(), "the tree holds \"" + root + "/" + c.shown +
                                             "\", whose name sync could send but never remove from the guest: " +
                                             c.why + ". Rename it, or move it out of the tree")
        << c.shown;
  }
  Scratch s;
  const std::string root = s / "tree";
  write(root + "/caf\xc3\xa9 \xe2\x82\xac.txt", "UTF-8 is fine");
  write(root + "/node_modules/\xff\\", "never travels, never refused");
  write(root + "/sub/.quorvel-sync-manifest.json", "the manifest's name below the root is any name");
  auto scanned = scan_tree(root);
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  EXPECT_EQ(scanned->files.size(), 2u);
}

// The tree scanned as a sync scans it, with what its archive needs.
struct Scanned {
  session::Manifest manifest;
  session::TreeShape shape;
};

Scanned scanned_tree(const std::string& root) {
  Scanned s;
  auto scanned = scan_tree(root, true, nullptr, nullptr, &s.shape);
  EXPECT_TRUE(scanned.ok()) << scanned.error().message();
  if (scanned.ok()) s.manifest = std::move(scanned).value();
  return s;
}

std::shared_ptr<MemberArchive> packed(const std::string& root, std::vector<std::string> members,
                                      const session::TreeShape& shape, std::function<void(StatCache)> remember = {}) {
  auto archive = pack_members(root, std::move(members), shape, std::move(remember));
  EXPECT_TRUE(archive.ok()) << archive.error().message();
  return archive.ok() ? std::move(archive).value() : nullptr;
}

// The whole body as the request reads it: exactly the size it announced.
std::string body_of(MemberArchive& archive) {
  std::string bytes;
  for (;;) {
    auto piece = archive.next();
    EXPECT_TRUE(piece.ok()) << piece.error().message();
    if (!piece.ok() || piece->empty()) break;
    bytes.append(piece->data(), piece->size());
  }
  EXPECT_EQ(bytes.size(), archive.size());
  return bytes;
}

std::map<std::string, std::string> digests_of(MemberArchive& archive) {
  std::map<std::string, std::string> digests;
  EXPECT_TRUE(archive.take_digests([&](const std::string& path, std::string digest) {
    digests.emplace(path, std::move(digest));
  }));
  return digests;
}

std::string sha256_of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

// The members of an archive as libarchive reads it: name, size and bytes.
struct ReadMember {
  std::string name;
  std::int64_t size;
  std::string bytes;
  friend bool operator==(const ReadMember&, const ReadMember&) = default;
};

std::vector<ReadMember> read_archive(const std::string& bytes) {
  std::vector<ReadMember> members;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    ReadMember m{archive_entry_pathname(e), archive_entry_size(e), {}};
    m.bytes.resize(static_cast<std::size_t>(m.size));
    if (m.size > 0) {
      EXPECT_EQ(archive_read_data(a, m.bytes.data(), m.bytes.size()), m.size) << m.name;
    }
    members.push_back(std::move(m));
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return members;
}

TEST(PackMembers, RecordsTheDigestOfTheBytesPackedNotOfTheScan) {
  Scratch s;
  const std::string root = s / "tree";
  write(root + "/a", "before");
  const Scanned scanned = scanned_tree(root);
  write(root + "/a", "after!");  // changed between the scan and the packing, same size
  auto archive = packed(root, {"a"}, scanned.shape);
  ASSERT_TRUE(archive);
  EXPECT_FALSE(archive->take_digests([](const std::string&, std::string) {})) << "nothing is packed yet";
  EXPECT_EQ(read_archive(body_of(*archive)), (std::vector<ReadMember>{{"a", 6, "after!"}}));
  const auto digests = digests_of(*archive);
  EXPECT_NE(digests.at("a"), scanned.manifest.files.at("a"));
  EXPECT_EQ(digests.at("a"), sha256_of("after!"));
}

// The archive's length and each header are the scan's, announced before the
// first byte: a file of another size since the scan, or one that grows or
// shrinks while it is packed, stops the packing there, naming it, and the
// body fails short of the length it announced; nothing is remembered.
TEST(PackMembers, AFileOfAnotherSizeThanScannedStopsTheBodyShortOfItsLength) {
  const std::size_t big = 24 << 20;  // far more than the packing runs ahead of the send
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> change;
    std::string error;
    // Changed before the first piece is asked for; otherwise once the send
    // has the first bytes of "big", whose packing then runs at most a few
    // pieces ahead of it.
    bool before = true;
  };
  const Case cases[] = {
      {"grown since the scan", [](const std::string& root) { write(root + "/f", "1234567890"); },
       "packing f: the file changed size since the tree was scanned (5 bytes then, 10 now)"},
      {"shrunk since the scan", [](const std::string& root) { write(root + "/f", "12"); },
       "packing f: the file changed size since the tree was scanned (5 bytes then, 2 now)"},
      {"grown while packed",
       [](const std::string& root) {
         std::ofstream(root + "/big", std::ios::binary | std::ios::app) << "more";
       },
       "packing big: the file grew while it was packed", false},
      {"shrunk while packed", [](const std::string& root) { fs::resize_file(root + "/big", 0); },
       "packing big: the file shrank while it was packed", false},
  };
  for (const Case& c : cases) {
    Scratch s;
    const std::string root = s / "tree";
    write(root + "/a", "first");  // a run of its own before "big"
    write(root + "/big", std::string(big, 'b'));
    write(root + "/f", "12345");
    const Scanned scanned = scanned_tree(root);
    bool remembered = false;
    auto archive = packed(root, {"a", "big", "f"}, scanned.shape, [&](StatCache) { remembered = true; });
    ASSERT_TRUE(archive) << c.what;
    if (c.before) c.change(root);
    std::uint64_t sent = 0;
    bool changed = c.before;
    Result<std::string_view> piece = archive->next();
    while (piece.ok() && !piece->empty()) {
      sent += piece->size();
      if (!changed && sent > 1024 + 512) {  // past "a" and the header of "big"
        c.change(root);
        changed = true;
      }
      piece = archive->next();
    }
    EXPECT_TRUE(changed) << c.what;
    ASSERT_FALSE(piece.ok()) << c.what;
    EXPECT_EQ(piece.error().kind(), ErrorKind::InvalidArg) << c.what;
    EXPECT_EQ(piece.error().message(), c.error) << c.what;
    EXPECT_LT(sent, archive->size()) << c.what;
    ASSERT_TRUE(archive->failure()) << c.what;
    EXPECT_EQ(archive->failure()->message(), c.error) << c.what;
    EXPECT_FALSE(archive->take_digests([](const std::string&, std::string) {})) << c.what;
    archive.reset();  // the packing's threads are done
    EXPECT_FALSE(remembered) << c.what;
  }
}

// A member gone, or of another kind now, stops the packing where the send
// meets it, naming it; links are never followed, a link is stored with the
// target the scan read.
TEST(PackMembers, StopsAtAMemberGoneOrOfAnotherKindAndNeverFollowsLinks) {
  struct Case {
    const char* what;
    std::function<void(const std::string& root, const std::string& outside)> change;
    std::vector<std::string> members;
    std::string error;
  };
  const Case cases[] = {
      {"a FIFO in a file's place is never opened for long",
       [](const std::string& root, const std::string&) {
         fs::remove(root + "/file");
         ASSERT_EQ(::mkfifo((root + "/file").c_str(), 0644), 0);
       },
       {"file"}, "packing file: it is no longer a regular file"},
      {"a file gone", [](const std::string& root, const std::string&) { fs::remove(root + "/file"); }, {"file"},
       "packing file: No such file or directory"},
      {"a directory now a file",
       [](const std::string& root, const std::string&) {
         fs::remove_all(root + "/dir");
         write(root + "/dir", "d");
       },
       {"dir"}, "packing dir: it is no longer a directory"},
      {"a link now a file",
       [](const std::string& root, const std::string&) {
         fs::remove(root + "/link");
         write(root + "/link", "l");
       },
       {"link"}, "packing link: it is no longer a link"},
      {"a directory replaced by a link to elsewhere is not gone through",
       [](const std::string& root, const std::string& outside) {
         fs::remove_all(root + "/dir");
         fs::create_directory_symlink(outside, root + "/dir");
       },
       {"dir/inner"}, "packing dir/inner: Not a directory"},
  };
  for (const Case& c : cases) {
    Scratch s;
    const std::string root = s / "tree", outside = s / "outside";
    write(root + "/file", "f");
    write(root + "/dir/inner", "secret? no, the one inside");
    write(outside + "/inner", "secret");
    fs::create_symlink("file", root + "/link");
    const Scanned scanned = scanned_tree(root);
    c.change(root, outside);
    auto archive = packed(root, c.members, scanned.shape);
    ASSERT_TRUE(archive) << c.what;
    Result<std::string_view> piece = std::string_view();
    do piece = archive->next();
    while (piece.ok() && !piece->empty());
    ASSERT_FALSE(piece.ok()) << c.what;
    EXPECT_EQ(piece.error().kind(), ErrorKind::InvalidArg) << c.what;
    EXPECT_EQ(piece.error().message(), c.error) << c.what;
    ASSERT_TRUE(archive->failure()) << c.what;
    EXPECT_EQ(archive->failure()->message(), c.error) << c.what;
    EXPECT_FALSE(archive->take_digests([](const std::string&, std::string) {})) << c.what;
  }
  // Unchanged: a link packed as itself, with the target the scan read.
  Scratch s;
  const std::string root = s / "tree";
  fs::create_directories(root);
  fs::create_symlink(std::string("\xff-not-text/") + std::string(120, 't'), root + "/link");
  const Scanned scanned = scanned_tree(root);
  auto archive = packed(root, {"link"}, scanned.shape);
  ASSERT_TRUE(archive);
  body_of(*archive);
  EXPECT_TRUE(digests_of(*archive).empty());
  EXPECT_EQ(archive->members(), 1u);
  // A member the scan never found is refused before anything is packed.
  auto unknown = pack_members(root, {"never-scanned"}, scanned.shape);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "packing never-scanned: the scan did not find it");
}

// The archive libarchive writes for `members` of `root` into a file in its
// usual blocks, headers from lstat, as a packing wrote it before.
std::string libarchive_blocked(const std::string& root, const std::vector<std::string>& members,
                               const std::string& out) {
  struct archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
  for (const std::string& rel : members) {
    const std::string path = root + "/" + rel;
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, rel.c_str());
    std::string data;
    if (S_ISLNK(st.st_mode)) {
      archive_entry_set_symlink(e, fs::read_symlink(path).c_str());
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      data.assign(std::istreambuf_iterator<char>(in), {});
    }
    archive_entry_copy_stat(e, &st);
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(e, 0);
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    if (!data.empty()) {
      EXPECT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
    }
    archive_entry_free(e);
  }
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PackMembers, PacksTheBytesLibarchiveWritesInBlocks) {
  Scratch s;
  const std::string root = s / "tree";
  write(root + "/a", "alpha");
  write(root + "/d/b", std::string(10240 * 3 + 17, 'b'));  // across libarchive's blocks
  write(root + "/d/empty", "");
  write(root + "/" + std::string(120, 'n'), "a name past the header's 100 bytes");
  fs::create_symlink(std::string(150, 't'), root + "/d/long-link");
  fs::create_symlink("a", root + "/d/link");
  write(root + "/d/\xc3\xbcn\xc3\xaf", "a name not in ASCII");
  write(root + "/d/odd", "set-id bits");
  fs::permissions(root + "/d/odd", static_cast<fs::perms>(06711));
  const std::string long_dir = "d/" + std::string(99, 'l');  // past 100 bytes with its slash
  fs::create_directories(root + "/" + long_dir);
  write(root + "/" + long_dir + "/f", std::string(512, 'f'));  // exactly one block
  const Scanned scanned = scanned_tree(root);
  // In the order the packing puts them.
  const std::vector<std::string> members{"a",         "d",     "d/b",  "d/empty", "d/link", long_dir, long_dir + "/f",
                                         "d/long-link", "d/odd", "d/\xc3\xbcn\xc3\xaf", std::string(120, 'n')};
  // Handed over in byte order, as a plan lists them.
  std::vector<std::string> by_bytes = members;
  std::sort(by_bytes.begin(), by_bytes.end());
  auto archive = packed(root, by_bytes, scanned.shape);
  ASSERT_TRUE(archive);
  const std::string want = libarchive_blocked(root, members, s / "want.tar");
  EXPECT_EQ(archive->size(), want.size());
  const std::string got = body_of(*archive);
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  EXPECT_EQ(at, want.size()) << "the first byte that differs";
  EXPECT_EQ(archive->members(), members.size());
}

// Many members packed on threads, a run at a time, with files across
// pieces among them: the bytes libarchive writes, the size announced, a
// digest for each file; and sent again from its first byte when the request
// starts over, part way or at the end.
TEST(PackMembers, MembersPackedOnThreadsMakeTheBytesLibarchiveWritesAgainOnARewind) {
  Scratch s;
  const std::string root = s / "tree";
  std::vector<std::string> members;
  for (int d = 0; d < 30; ++d) {
    const std::string dir = "d" + std::to_string(d);
    members.push_back(dir);
    for (int f = 0; f < 50; ++f) {
      const std::string rel = dir + "/f" + std::to_string(100 + f);
      write(root + "/" + rel, std::string(static_cast<std::size_t>(f * 997 + d), static_cast<char>('a' + d % 26)));
      members.push_back(rel);
    }
  }
  write(root + "/d2/f125a", std::string((5 << 20) + 3, 'z'));  // pieces of its own, among the others
  members.push_back("d2/f125a");
  write(root + "/d7/empty", "");
  members.push_back("d7/empty");
  std::sort(members.begin(), members.end(), session::component_less);
  const Scanned scanned = scanned_tree(root);
  auto archive = packed(root, members, scanned.shape);
  ASSERT_TRUE(archive);
  const std::string want = libarchive_blocked(root, members, s / "want.tar");
  ASSERT_EQ(archive->size(), want.size());
  EXPECT_TRUE(body_of(*archive) == want);
  const auto digests = digests_of(*archive);
  EXPECT_EQ(digests.size(), scanned.manifest.files.size());
  for (const auto& [path, digest] : scanned.manifest.files) EXPECT_EQ(digests.at(std::string(path)), digest) << path;
  // Started over at the end, then part way.
  ASSERT_TRUE(archive->rewind());
  EXPECT_TRUE(body_of(*archive) == want);
  ASSERT_TRUE(archive->rewind());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(archive->next().ok());
  ASSERT_TRUE(archive->rewind());
  EXPECT_TRUE(body_of(*archive) == want);
  EXPECT_EQ(digests_of(*archive), digests);
  // Dropped part way: the packing's threads stop with it.
  auto dropped = packed(root, members, scanned.shape);
  ASSERT_TRUE(dropped && dropped->next().ok());
}

// A directory large enough that its entries are stat-ed and hashed in runs
// on several threads: every file, link and directory recorded with its digest
// as one thread would, digests remembered by the first scan trusted by the
// next, and a refused name among them met.
TEST(ScanTree, ALargeDirectoryTakenInRunsRecordsEveryEntry) {
  Scratch s;
  const std::string root = s / "tree";
  session::PathTable files;
  std::map<std::string, std::string> links;
  std::set<std::string> dirs{"big"};
  for (int i = 0; i < 6000; ++i) {
    const std::string rel = "big/f" + std::to_string(i);
    write(root + "/" + rel, "bytes of " + rel);
    files.insert_or_assign(rel, sha256_of("bytes of " + rel));
  }
  for (int i = 0; i < 40; ++i) {
    const std::string dir = "big/s" + std::to_string(i);
    write(root + "/" + dir + "/in", dir);
    files.insert_or_assign(dir + "/in", sha256_of(dir));
    dirs.insert(dir);
    fs::create_symlink("f" + std::to_string(i), root + "/big/l" + std::to_string(i));
    links.emplace("big/l" + std::to_string(i), "f" + std::to_string(i));
  }
  StatCache seen;
  auto scanned = scan_tree(root, true, nullptr, &seen);
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  EXPECT_TRUE(scanned->files == files);
  EXPECT_EQ(scanned->symlinks, links);
  EXPECT_EQ(scanned->dirs, dirs);
  EXPECT_EQ(seen.size(), files.size());
  auto again = scan_tree(root, true, &seen);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(again->files == files);

  // Remembered digests that are in only after every run was stat-ed: each
  // run is checked against them once they are, and no file is read.
  StatCache remembered;
  const std::string made_up(64, 'e');
  for (const auto& [path, digest] : files) {
    std::optional<RememberedDigest> was = seen.find(path);
    ASSERT_TRUE(was) << path;
    was->hashed_at_ns = wall_clock_ns() + 10'000'000'000;  // well after the writes
    was->digest = made_up;
    remembered.remember(std::string(path), *was);
  }
  const std::function<const StatCache*()> slow = [&] {
    ::usleep(50'000);
    return &remembered;
  };
  auto trusted = scan_tree(root, true, slow, nullptr);
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  ASSERT_EQ(trusted->files.size(), files.size());
  std::size_t read = 0;
  for (const auto& [path, digest] : trusted->files) read += digest != made_up;
  EXPECT_EQ(read, 0u);

  write(root + "/big/late\\name", "x");
  auto refused = scan_tree(root);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "the tree holds \"" + root + "/big/late\\\\name\", whose name sync could send but never remove from "
            "the guest: it holds a backslash, which the removal in the guest refuses. Rename it, or move it out of "
            "the tree");
}

// Members under a chain of directories deeper than the packing keeps open,
// with siblings to go back to on the way: the bytes libarchive writes.
TEST(PackMembers, PacksMembersDeepInTheTreeAndBackOutAgain) {
  Scratch s;
  const std::string root = s / "tree";
  std::vector<std::string> members;
  std::string dir;
  for (int depth = 0; depth < 45; ++depth) {
    dir += (dir.empty() ? "" : "/") + std::string(1, static_cast<char>('a' + depth % 3));
    members.push_back(dir);
    if (depth % 4 == 0) {
      write(root + "/" + dir + "/f", dir);
      members.push_back(dir + "/f");
    }
    if (depth % 10 == 9) {
      // A file in a sibling named as long as the chain's own, without its
      // directory (as a pass that changed only the file packs it): gone
      // back to after everything below the chain's.
      const std::string side = dir.substr(0, dir.size() - 1) + "z";
      write(root + "/" + side + "/g", "side " + side);
      members.push_back(side + "/g");
    }
  }
  write(root + "/z", "last, at the root again");
  members.push_back("z");
  std::sort(members.begin(), members.end(), session::component_less);
  const Scanned scanned = scanned_tree(root);
  auto archive = packed(root, members, scanned.shape);
  ASSERT_TRUE(archive);
  const std::string want = libarchive_blocked(root, members, s / "want.tar");
  ASSERT_EQ(archive->size(), want.size());
  EXPECT_TRUE(body_of(*archive) == want);
  const auto digests = digests_of(*archive);
  for (const auto& [path, digest] : scanned.manifest.files) EXPECT_EQ(digests.at(std::string(path)), digest) << path;
}

}  // namespace
}  // namespace quorvel::edges
