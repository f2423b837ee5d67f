// The unpacker of download_dir: what a guest's archive may make it write
// under the local directory, at most.
#include "edges/files/archive_unpacker.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "file_probes.hpp"
#include "scratch_dir.hpp"

namespace quorvel::edges {
namespace {

using testing::names_in;

namespace fs = std::filesystem;
using quorvel::testing::Scratch;

// One member of an archive: a regular file holding `data`, or, with a
// `size`, that many bytes: `data` at offset 0 and a hole after it.
struct Member {
  std::string name;
  std::string data;
  std::int64_t size = -1;  // -1: the data's length
};

la_ssize_t append(struct archive*, void* out, const void* buffer, size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

std::string tar_of(const std::vector<Member>& members) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open(a, &out, nullptr, append, nullptr), ARCHIVE_OK);
  for (const Member& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    if (m.size >= 0) {
      // A hole after the data, so the member is that large without the bytes.
      archive_entry_set_size(e, m.size);
      archive_entry_sparse_add_entry(e, 0, static_cast<la_int64_t>(m.data.size()));
    } else {
      archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    }
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (!m.data.empty()) {
      EXPECT_EQ(archive_write_data(a, m.data.data(), m.data.size()), static_cast<la_ssize_t>(m.data.size()));
    }
    archive_entry_free(e);
  }
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  return out;
}

// The archive fed to an unpacker of `dir` (every member selected) in pieces
// of 64 KiB, then its end.
Result<std::vector<session::DownloadedFile>> unpack(const std::string& archive, const std::string& dir,
                                                    UnpackBudget budget = {}) {
  auto glob = session::Glob::compile("**");
  auto made = make_archive_unpacker(dir, {std::move(glob).value()}, budget);
  if (!made.ok()) return std::move(made).error();
  std::unique_ptr<ArchiveSink> sink = std::move(made).value();
  for (std::size_t at = 0; at < archive.size(); at += 64 * 1024) {
    auto fed = sink->feed(archive.substr(at, 64 * 1024));
    if (!fed.ok()) return std::move(fed).error();
  }
  return sink->finish();
}

// Every path under `dir`, relative to it, sorted.
std::vector<std::string> tree_of(const std::string& dir) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    paths.push_back(fs::relative(entry.path(), dir).string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

constexpr const char* kRemedy = ". Narrow the globs, or download a smaller directory; ";

std::string over_members(std::uint64_t budget, const std::string& at, std::size_t landed) {
  return "the download exceeds its " + std::to_string(budget) + "-member budget at " + at +
         ": it makes no more files and directories than a sync may send up" + kRemedy + std::to_string(landed) +
         (landed == 1 ? " file" : " files") + " landed before it";
}

// 100,000 files land; the next is refused, and those before it stay.
TEST(ArchiveUnpacker, WritesAtMostOneHundredThousandFiles) {
  Scratch s;
  std::vector<Member> members;
  for (int i = 0; i < 100'000; ++i) members.push_back({"f" + std::to_string(i), ""});
  members.push_back({"one-more", ""});
  members.push_back({"after", "never reached"});
  auto refused = unpack(tar_of(members), s / "out");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(refused.error().message(), over_members(100'000, "one-more", 100'000));
  EXPECT_EQ(names_in(s / "out").size(), 100'000u);
}

// Directories made count as members too (a long path makes many), those
// already there do not; none made for the refused member is left behind.
TEST(ArchiveUnpacker, CountsTheDirectoriesItMakesAsMembers) {
  struct Case {
    std::string label;
    std::vector<Member> members;
    std::string crossing;  // empty: all land
    std::size_t landed;
    std::vector<std::string> left;  // everything under the local directory
  };
  const Case cases[] = {
      {"two files in new directories", {{"a/f", ""}, {"b/f", ""}, {"c/f", ""}}, "c/f", 2,
       {"a", "a/f", "b", "b/f", "had"}},
      {"files alone", {{"f1", ""}, {"f2", ""}, {"f3", ""}, {"f4", ""}, {"f5", ""}}, "f5", 4,
       {"f1", "f2", "f3", "f4", "had"}},
      {"a deep path", {{"p/q/r/s/t/f", ""}}, "p/q/r/s/t/f", 0, {"had"}},
      {"a deep path after a file", {{"f", ""}, {"p/q/r/f", ""}}, "p/q/r/f", 1, {"f", "had"}},
      {"a deep path under a directory already there", {{"had/w/x/y/z/f", ""}}, "had/w/x/y/z/f", 0, {"had"}},
      {"a directory already there", {{"had/1", ""}, {"had/2", ""}, {"had/3", ""}, {"had/4", ""}}, "", 4,
       {"had", "had/1", "had/2", "had/3", "had/4"}},
  };
  for (const Case& c : cases) {
    Scratch s;
    fs::create_directories(s / "out/had");
    auto got = unpack(tar_of(c.members), s / "out", UnpackBudget{.members = 4});
    if (c.crossing.empty()) {
      ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message();
      EXPECT_EQ(got->size(), c.landed) << c.label;
    } else {
      ASSERT_FALSE(got.ok()) << c.label;
      EXPECT_EQ(got.error().message(), over_members(4, c.crossing, c.landed)) << c.label;
    }
    EXPECT_EQ(tree_of(s / "out"), c.left) << c.label;
  }
}

// File sizes count against the 512 MiB budget as the member declares them,
// holes included, before anything of the member is written.
TEST(ArchiveUnpacker, WritesAtMostFiveHundredTwelveMebibytes) {
  constexpr std::int64_t kBudget = 536'870'912;
  struct Case {
    std::string label;
    std::vector<Member> members;
    std::string crossing;  // empty: all land
    std::size_t landed;
  };
  const Case cases[] = {
      {"exactly the budget", {{"holes", "h", kBudget}}, "", 1},
      {"one byte over", {{"holes", "h", kBudget}, {"more", "x"}, {"after", "y"}}, "more", 1},
      {"a hole of a tebibyte", {{"first", "1"}, {"huge", "h", std::int64_t{1} << 40}}, "huge", 1},
      {"a member over it alone", {{"big", "b", kBudget + 1}}, "big", 0},
  };
  for (const Case& c : cases) {
    Scratch s;
    auto got = unpack(tar_of(c.members), s / "out");
    if (c.crossing.empty()) {
      ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message();
      EXPECT_EQ(got->size(), c.landed) << c.label;
    } else {
      ASSERT_FALSE(got.ok()) << c.label;
      EXPECT_EQ(got.error().message(),
                "the download exceeds its 512 MiB budget at " + c.crossing +
                    ": it writes no more than download_file or download_tar may bring back" + kRemedy +
                    std::to_string(c.landed) + (c.landed == 1 ? " file" : " files") + " landed before it")
          << c.label;
    }
    // Nothing of the refused member, not even its temporary.
    EXPECT_EQ(names_in(s / "out").size(), c.landed) << c.label;
  }
}

// A member is reported by the path it was written to, relative to the local
// directory, so joining the two names the file.
TEST(ArchiveUnpacker, ReportsThePathWrittenRelativeToTheLocalDirectory) {
  Scratch s;
  const std::vector<Member> members = {
      {"/abs/abs.txt", "a"}, {"./dot/x", "bb"}, {"a//b", "ccc"}, {"plain", ""}, {"/", "no name"}, {"x/../y", "z"}};
  auto got = unpack(tar_of(members), s / "out");
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<std::pair<std::string, std::uint64_t>> reported;
  for (const auto& f : *got) {
    reported.emplace_back(f.path, f.size);
    EXPECT_EQ(fs::file_size(fs::path(s / "out") / f.path), f.size) << f.path;
  }
  EXPECT_EQ(reported, (std::vector<std::pair<std::string, std::uint64_t>>{
                          {"abs/abs.txt", 1}, {"dot/x", 2}, {"a/b", 3}, {"plain", 0}}));
}

// A transfer that breaks after the pieces fed: the members they hold whole
// land however far the reader had got, the one cut short leaves nothing, not
// even the directories made for it.
TEST(ArchiveUnpacker, AStopAfterACutWritesWhatArrivedWhole) {
  const std::string archive =
      tar_of({{"first", std::string(100, '1')}, {"made/for/second", std::string(1 << 20, '2')}});
  for (int round = 0; round < 20; ++round) {
    Scratch s;
    auto glob = session::Glob::compile("**");
    auto made = make_archive_unpacker(s / "out", {std::move(glob).value()});
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::unique_ptr<ArchiveSink> sink = std::move(made).value();
    // Everything up to the middle of the second member, then the break.
    ASSERT_TRUE(sink->feed(archive.substr(0, archive.size() / 2)).ok());
    EXPECT_EQ(sink->stop(), 1u) << "round " << round;
    EXPECT_EQ(tree_of(s / "out"), std::vector<std::string>{"first"}) << "round " << round;
  }
}

}  // namespace
}  // namespace quorvel::edges
