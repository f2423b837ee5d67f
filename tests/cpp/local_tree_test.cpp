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
  EXPECT_EQ(m.files, (std::map<std::string, std::string>{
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

TEST(PackMembers, RecordsTheDigestOfTheBytesPackedNotOfTheScan) {
  Scratch s;
  const std::string root = s / "tree";
  write(root + "/a", "before");
  auto scanned = scan_tree(root);
  ASSERT_TRUE(scanned.ok());
  write(root + "/a", "after!");  // changed between the scan and the packing, same size
  auto packed = pack_members(root, {"a"});
  ASSERT_TRUE(packed.ok()) << packed.error().message();
  EXPECT_NE(packed->digests.at("a"), scanned->files.at("a"));
  Sha256 sha;
  sha.update("after!", 6);
  EXPECT_EQ(packed->digests.at("a"), sha.hex());
}

TEST(PackMembers, RefusesMembersThatChangedSinceTheScanAndNeverFollowsLinks) {
  Scratch s;
  const std::string root = s / "tree";
  const std::string outside = s / "outside";
  write(root + "/fifo-now", "");
  write(root + "/dir/file", "d");
  write(outside + "/file", "secret");
  fs::remove(root + "/fifo-now");
  ASSERT_EQ(::mkfifo((root + "/fifo-now").c_str(), 0644), 0);  // swapped in after the scan: never blocks
  struct Case {
    std::vector<std::string> members;
    std::string error;  // empty: packs
  };
  const Case cases[] = {
      {{"fifo-now"}, "packing fifo-now: it is no longer a file, a directory or a link"},
      {{"dir", "dir/file"}, ""},
      {{"missing"}, "packing missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto packed = pack_members(root, c.members);
    if (c.error.empty()) {
      ASSERT_TRUE(packed.ok()) << packed.error().message();
      EXPECT_EQ(packed->members, c.members.size());
      EXPECT_EQ(packed->digests.size(), 1u);
    } else {
      ASSERT_FALSE(packed.ok());
      EXPECT_EQ(packed.error().message(), c.error);
    }
  }
  // A directory replaced by a link to elsewhere: its members are not reached through it.
  fs::remove_all(root + "/dir");
  fs::create_directory_symlink(outside, root + "/dir");
  auto through = pack_members(root, {"dir/file"});
  ASSERT_FALSE(through.ok());
  EXPECT_TRUE(through.error().message().starts_with("packing dir/file: ")) << through.error().message();
  auto link = pack_members(root, {"dir"});
  ASSERT_TRUE(link.ok());
  EXPECT_TRUE(link->digests.empty());  // the link itself, not what it points to
}

std::string body_of(PackedArchive& packed);

std::string body_of(PackedArchive& packed) {
  std::string bytes;
  for (;;) {
    auto piece = packed.body->next();
    EXPECT_TRUE(piece.ok());
    if (!piece.ok() || piece->empty()) break;
    bytes.append(piece->data(), piece->size());
  }
  EXPECT_EQ(bytes.size(), packed.size);
  return bytes;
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
  // In the order the packing puts them.
  const std::vector<std::string> members{"a",         "d",     "d/b",  "d/empty", "d/link", long_dir, long_dir + "/f",
                                         "d/long-link", "d/odd", "d/\xc3\xbcn\xc3\xaf", std::string(120, 'n')};
  auto packed = pack_members(root, members);
  ASSERT_TRUE(packed.ok()) << packed.error().message();
  const std::string want = libarchive_blocked(root, members, s / "want.tar");
  EXPECT_EQ(packed->size, want.size());
  const std::string got = body_of(*packed);
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  EXPECT_EQ(at, want.size()) << "the first byte that differs";
}

TEST(PackMembers, MembersReadOnThreadsPackTheBytesLibarchiveWrites) {
  const struct {
    const char* what;
    off_t big;  // a file sorted among the others, past the read-ahead budget when large
  } cases[] = {
      {"every file read ahead", 0},
      {"the budget spent part way: the rest read in turn", 40 << 20},
  };
  for (const auto& c : cases) {
    Scratch s;
    const std::string root = s / "tree";
    std::vector<std::string> members;
    for (int d = 0; d < 6; ++d) {
      const std::string dir = "d" + std::to_string(d);
      members.push_back(dir);
      for (int f = 0; f < 50; ++f) {
        const std::string rel = dir + "/f" + std::to_string(100 + f);
        write(root + "/" + rel, std::string(static_cast<std::size_t>(f * 37 + d), static_cast<char>('a' + d)));
        members.push_back(rel);
      }
    }
    if (c.big) {
      sparse(root + "/d2/f125a", c.big);
      members.push_back("d2/f125a");
    }
    std::sort(members.begin(), members.end(), [](const std::string& a, const std::string& b) {
      return session::component_less(a, b);
    });
    auto packed = pack_members(root, members);
    ASSERT_TRUE(packed.ok()) << c.what << ": " << packed.error().message();
    const std::string want = libarchive_blocked(root, members, s / "want.tar");
    const std::string got = body_of(*packed);
    ASSERT_EQ(got.size(), want.size()) << c.what;
    EXPECT_TRUE(got == want) << c.what;
    EXPECT_EQ(packed->members, members.size()) << c.what;
    std::ifstream in(root + "/d5/f149", std::ios::binary);
    const std::string last(std::istreambuf_iterator<char>(in), {});
    Sha256 sha;
    sha.update(last.data(), last.size());
    EXPECT_EQ(packed->digests.at("d5/f149"), sha.hex()) << c.what;
  }
}

TEST(PackMembers, FilesReadAheadAndFilesReadInTurnPackTheSameBytesInMemoryOrOnDisk) {
  Scratch s;
  const std::string root = s / "tree";
  write(root + "/a", "alpha");
  write(root + "/dir/b", std::string(3000, 'b'));
  write(root + "/dir/empty", "");
  // Sorted first and over both the read-ahead budget and the size held in
  // memory: every member after it is read in turn, into an archive on disk.
  sparse(root + "/0big", 70 << 20);
  const std::vector<std::string> small{"a", "dir", "dir/b", "dir/empty"};
  auto ahead = pack_members(root, small);
  ASSERT_TRUE(ahead.ok()) << ahead.error().message();
  std::vector<std::string> all = small;
  all.push_back("0big");
  auto in_turn = pack_members(root, all);
  ASSERT_TRUE(in_turn.ok()) << in_turn.error().message();
  const std::string small_bytes = body_of(*ahead), all_bytes = body_of(*in_turn);
  // The end of an archive is two zero blocks; the big member is one header
  // and its blocks.
  const std::size_t big = 512 + (70u << 20);
  ASSERT_EQ(all_bytes.size(), big + small_bytes.size());
  EXPECT_TRUE(all_bytes.substr(big) == small_bytes);
  for (const char* rel : {"a", "dir/b", "dir/empty"}) EXPECT_EQ(ahead->digests.at(rel), in_turn->digests.at(rel)) << rel;
  EXPECT_EQ(ahead->members, 4u);
  EXPECT_EQ(in_turn->members, 5u);
  // A body sent again starts from its first byte.
  ASSERT_TRUE(ahead->body->rewind());
  EXPECT_TRUE(body_of(*ahead) == small_bytes);
}

}  // namespace
}  // namespace quorvel::edges
