// The unpacker of download_dir: what a guest's archive makes it write under
// the local directory.
#include "edges/files/archive_unpacker.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.hpp"

namespace quorvel::edges {
namespace {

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
Result<std::vector<session::DownloadedFile>> unpack(const std::string& archive, const std::string& dir) {
  auto glob = session::Glob::compile("**");
  auto made = make_archive_unpacker(dir, {std::move(glob).value()});
  if (!made.ok()) return std::move(made).error();
  std::unique_ptr<ArchiveSink> sink = std::move(made).value();
  for (std::size_t at = 0; at < archive.size(); at += 64 * 1024) {
    auto fed = sink->feed(archive.substr(at, 64 * 1024));
    if (!fed.ok()) return std::move(fed).error();
  }
  return sink->finish();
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

}  // namespace
}  // namespace quorvel::edges
